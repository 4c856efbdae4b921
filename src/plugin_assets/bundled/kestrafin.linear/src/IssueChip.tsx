// The chip of an attached Linear issue, drawn by the app in its own document.
import { IssueChip as UiIssueChip, useHostConnection, type RendererProps } from "@kestrafin/plugin-ui";

export default function IssueChip({ item }: RendererProps) {
  const host = useHostConnection();
  const data = (item.data ?? {}) as { fetchedAtMs?: number };
  return (
    <UiIssueChip
      provider="linear"
      state={item.state?.kind ?? "unstarted"}
      item={item}
      fetchedAtMs={data.fetchedAtMs}
      onOpenLink={(url: string) => void host.call("ui.openLink", { url })}
    />
  );
}
