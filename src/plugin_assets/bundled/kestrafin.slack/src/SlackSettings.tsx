// Slack's settings row and page: creating the Slack app, and on each machine connecting the
// user token (threads) and the bot token (DMs) and switching that machine's DMs.
import {
  Button,
  IntegrationDialog,
  PreferenceRow,
  SectionAction,
  SetupStep,
  Toggle,
  useHostConnection,
  type HostConnection,
} from "@kestrafin/plugin-ui";
import { type ReactNode, useCallback, useEffect, useState } from "react";

type Props = { placement?: "row" | "page"; last?: boolean };

export const APP_MANIFEST = {
  display_information: {
    name: "Kestrafin",
    description: "Slack threads as context for your Kestrafin chats, and a DM when a chat needs you.",
  },
  features: { bot_user: { display_name: "Kestrafin", always_online: false } },
  oauth_config: {
    scopes: {
      user: [
        "channels:history",
        "groups:history",
        "im:history",
        "mpim:history",
        "channels:read",
        "groups:read",
        "im:read",
        "mpim:read",
        "users:read",
      ],
      bot: ["chat:write", "im:write"],
    },
  },
  settings: { org_deploy_enabled: false, socket_mode_enabled: false, token_rotation_enabled: false },
};

export const APP_LINK = `https://api.slack.com/apps?new_app=1&manifest_json=${encodeURIComponent(JSON.stringify(APP_MANIFEST))}`;

type Status = { user: boolean; bot: boolean; dms: { on: boolean }; name: string | null; team: string | null };
type MachineRow = { id: string; label: string; status?: Status; error?: string };

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function useMachines(connection: HostConnection) {
  const [loading, setLoading] = useState(true);
  const [machines, setMachines] = useState<MachineRow[]>([]);
  const reload = useCallback(async () => {
    let list: { hostId: string; label?: string; connected?: boolean }[] = [];
    try {
      list = ((await connection.call("machines.list", {})) as { machines?: typeof list }).machines ?? [];
    } catch {
      list = [];
    }
    const rows = await Promise.all(
      list
        .filter((m) => m.connected)
        .map(async (m): Promise<MachineRow> => {
          const row: MachineRow = { id: m.hostId, label: m.label || m.hostId };
          try {
            const reply = (await connection.call("commands.execute", {
              command: "kestrafin.slack.status",
              machine: m.hostId,
            })) as { result: Status };
            row.status = reply.result;
          } catch (e) {
            row.error = message(e);
          }
          return row;
        }),
    );
    setMachines(rows);
    setLoading(false);
  }, [connection]);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { loading, machines, reload };
}

export function rowHint(loading: boolean, machines: MachineRow[]): { hint: string; tooltip?: string } {
  if (loading) return { hint: "Checking…" };
  const dms = machines.filter((m) => m.status?.bot && m.status.dms.on).map((m) => m.label);
  const named = machines.find((m) => m.status?.user && m.status.name);
  const tooltip = dms.length ? `${dms.join(", ")} send DMs when a chat there needs you.` : undefined;
  if (named?.status) {
    let hint = `Connected as ${named.status.name}`;
    if (named.status.team) hint += ` (${named.status.team})`;
    if (dms.length) hint += `. DMs from ${dms.join(", ")}`;
    return { hint, tooltip };
  }
  if (dms.length) return { hint: `DMs from ${dms.join(", ")}. Threads aren't set up.`, tooltip };
  return { hint: "Not connected" };
}

function Row({ connection, last }: { connection: HostConnection; last?: boolean }) {
  const { loading, machines } = useMachines(connection);
  const { hint, tooltip } = rowHint(loading, machines);
  const any = machines.some((m) => m.status?.user || m.status?.bot);
  return (
    <PreferenceRow label="Slack" hint={hint} tooltip={tooltip} last={last}>
      <SectionAction
        quiet={any}
        disabled={loading || !machines.length}
        onClick={() => void connection.call("ui.openRoute", { route: { region: "settings" } })}
      >
        {any ? "Manage" : "Connect"}
      </SectionAction>
    </PreferenceRow>
  );
}

function Machine({
  connection,
  machine,
  reload,
  last,
}: {
  connection: HostConnection;
  machine: MachineRow;
  reload: () => Promise<void>;
  last: boolean;
}) {
  const [feedback, setFeedback] = useState<{ text: string; failed: boolean } | null>(null);
  const s = machine.status;
  const run = async (work: () => Promise<unknown>, success?: string) => {
    try {
      await work();
      setFeedback(success ? { text: success, failed: false } : null);
    } catch (e) {
      setFeedback({ text: message(e), failed: true });
    }
    await reload();
  };
  const connect = (id: string) =>
    run(() => connection.call("connections.connect", { connection: id, machine: machine.id }, { deadlineMs: 600_000 }));
  let hint: ReactNode;
  if (machine.error) hint = <span className="text-red-600">{machine.error}</span>;
  else if (!s) hint = "Checking…";
  else {
    const reading = s.user ? `Reading as ${s.name ?? "you"}${s.name && s.team ? ` (${s.team})` : ""}` : "Threads not set up";
    const dms = s.bot ? (s.dms.on ? "DMs on" : "DMs off") : "DMs not set up";
    hint = (
      <>
        {reading} · {dms}
        {feedback ? (
          <>
            {" · "}
            <span className={feedback.failed ? "text-red-600" : undefined}>{feedback.text}</span>
          </>
        ) : null}
      </>
    );
  }
  return (
    <PreferenceRow label={machine.label} hint={hint} last={last}>
      {s && !s.user ? <Button onClick={() => void connect("kestrafin.slack.user")}>Connect threads</Button> : null}
      {s && !s.bot ? <Button onClick={() => void connect("kestrafin.slack.bot")}>Connect DMs</Button> : null}
      {s?.bot ? (
        <Toggle
          label={`Slack DMs from ${machine.label}`}
          checked={s.dms.on}
          onChange={() =>
            void run(() =>
              connection.call("commands.execute", {
                command: "kestrafin.slack.setDms",
                machine: machine.id,
                args: { on: !s.dms.on },
              }),
            )
          }
        />
      ) : null}
      {s?.bot && s.dms.on ? (
        <Button
          quiet
          onClick={() =>
            void run(
              () => connection.call("commands.execute", { command: "kestrafin.slack.testDm", machine: machine.id }),
              "Sent. Look for a DM from Kestrafin in Slack.",
            )
          }
        >
          Send a test DM
        </Button>
      ) : null}
    </PreferenceRow>
  );
}

function Page({ connection }: { connection: HostConnection }) {
  const { machines, reload } = useMachines(connection);
  return (
    <IntegrationDialog
      title="Slack"
      description="Read a Slack thread you paste into a chat, and get a DM when a chat needs you. Each machine keeps its own tokens."
      doneLabel="Done"
    >
      <SetupStep number={1} text="Create the Kestrafin app in Slack and install it to your workspace.">
        <Button onClick={() => void connection.call("ui.openLink", { url: APP_LINK })}>Create the Slack app</Button>
      </SetupStep>
      <SetupStep
        number={2}
        text="On each machine, connect the User OAuth Token (threads) and the Bot User OAuth Token (DMs)."
      >
        {machines.map((m, i) => (
          <Machine key={m.id} connection={connection} machine={m} reload={reload} last={i === machines.length - 1} />
        ))}
      </SetupStep>
    </IntegrationDialog>
  );
}

export function FrameSlackSettings({ placement = "row", last }: Props) {
  const connection = useHostConnection();
  return placement === "row" ? <Row connection={connection} last={last} /> : <Page connection={connection} />;
}

export default function SlackSettings({ placement = "row", last }: Props) {
  const connection = useHostConnection();
  return placement === "row" ? <Row connection={connection} last={last} /> : <Page connection={connection} />;
}
