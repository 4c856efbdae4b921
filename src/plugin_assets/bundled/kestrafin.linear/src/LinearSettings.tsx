// Linear's settings row and page: connect or disconnect the API key the host keeps on
// this device, and whose key it is.
import {
  IntegrationDialog,
  PreferenceRow,
  SectionAction,
  useHostConnection,
  type HostConnection,
} from "@kestrafin/plugin-ui";
import { useCallback, useEffect, useMemo, useState } from "react";
import { CONNECTION, createLinearClient } from "./linearClient";

type Props = { placement?: "row" | "page"; last?: boolean };
type State = { kind: "checking" } | { kind: "off" } | { kind: "on"; who: string } | { kind: "error"; message: string };

const DESCRIPTION = "Use your Linear issues in chats. The key stays on this device.";

function describe(name: string, organization: string, account: string | undefined): string {
  if (name && organization) return `${name} (${organization})`;
  return name || organization || account || "";
}

function useLinear(connection: HostConnection) {
  const client = useMemo(
    () =>
      createLinearClient(async (json) => {
        const reply = (await connection.call("connections.request", {
          connection: CONNECTION,
          method: "POST",
          path: "/graphql",
          headers: { "content-type": "application/json" },
          json,
        })) as { status: number; body?: string | null };
        return { status: reply.status, body: reply.body ?? null };
      }),
    [connection],
  );
  const [state, setState] = useState<State>({ kind: "checking" });
  const refresh = useCallback(async () => {
    try {
      const status = (await connection.call("connections.status", { connection: CONNECTION })) as {
        connected: boolean;
        account?: string;
      };
      if (!status.connected) return setState({ kind: "off" });
      client.forget();
      const viewer = await client.viewer();
      setState({ kind: "on", who: describe(viewer.name, viewer.organization, status.account) });
    } catch (e) {
      setState({ kind: "error", message: e instanceof Error ? e.message : String(e) });
    }
  }, [client, connection]);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  const connect = async () => {
    try {
      await connection.call("connections.connect", { connection: CONNECTION }, { deadlineMs: 600_000 });
    } finally {
      await refresh();
    }
  };
  const disconnect = async () => {
    try {
      await connection.call("connections.disconnect", { connection: CONNECTION }, { deadlineMs: 120_000 });
    } finally {
      await refresh();
    }
  };
  return { state, connect, disconnect };
}

function Row({ connection, last }: { connection: HostConnection; last?: boolean }) {
  const { state, connect, disconnect } = useLinear(connection);
  const hint =
    state.kind === "checking" ? (
      "Checking…"
    ) : state.kind === "off" ? (
      "Not connected"
    ) : state.kind === "error" ? (
      <span className="text-red-600">{state.message}</span>
    ) : state.who ? (
      `Connected as ${state.who}`
    ) : (
      "Connected"
    );
  return (
    <PreferenceRow label="Linear" hint={hint} last={last}>
      {state.kind === "on" ? (
        <SectionAction onClick={() => void disconnect()}>Disconnect</SectionAction>
      ) : (
        <SectionAction disabled={state.kind === "checking"} onClick={() => void connect()}>
          Connect
        </SectionAction>
      )}
    </PreferenceRow>
  );
}

export function FrameLinearSettings({ placement = "row", last }: Props) {
  const connection = useHostConnection();
  if (placement === "row") return <Row connection={connection} last={last} />;
  return (
    <div className="flex flex-col gap-3 p-4 font-sans">
      <p className="text-sm text-neutral-600">{DESCRIPTION}</p>
      <Row connection={connection} last />
    </div>
  );
}

export default function LinearSettings({ placement = "row", last }: Props) {
  const connection = useHostConnection();
  if (placement === "row") return <Row connection={connection} last={last} />;
  return (
    <IntegrationDialog title="Linear" description={DESCRIPTION} doneLabel="Done">
      <Row connection={connection} last />
    </IntegrationDialog>
  );
}
