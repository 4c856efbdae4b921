// The settings frame page: waits for the frame's connection to the host, then draws the
// settings row or page into #root, again whenever the host's settings context changes.
import { FrameHostProvider, connectFrame, type FrameSettingsContext } from "@kestrafin/plugin-ui";
import { createRoot } from "react-dom/client";
import { FrameLinearSettings } from "./LinearSettings";

async function main(): Promise<void> {
  const connection = await connectFrame();
  const root = createRoot(document.getElementById("root")!);
  const render = (settings: FrameSettingsContext) =>
    root.render(
      <FrameHostProvider connection={connection}>
        <FrameLinearSettings placement={settings.placement} last={settings.last} />
      </FrameHostProvider>,
    );
  render(connection.settings);
  connection.onSettingsChange(render);
}

void main();
