// GitHub's settings row and page: each connected machine's gh status, and a terminal that
// signs gh in there. The default export is drawn in the app's own document; the frame
// variant is drawn by the settings frame page.
import {
  Button,
  IntegrationDialog,
  PreferenceRow,
  SectionAction,
  useHostConnection,
  type HostConnection,
} from "@kestrafin/plugin-ui";
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { createStatusStore, machineHint, rowTexts } from "./status";

type Props = { placement?: "row" | "page"; last?: boolean };

function useStore(connection: HostConnection) {
  const store = useMemo(() => createStatusStore(connection), [connection]);
  useSyncExternalStore(store.subscribe, store.version);
  useEffect(() => {
    void store.load();
  }, [store]);
  return store;
}

function Settings({ connection, placement = "row", last }: Props & { connection: HostConnection }) {
  const store = useStore(connection);
  const [terminals, setTerminals] = useState(false);
  useEffect(() => {
    void connection.serves("terminal.run").then(setTerminals);
  }, [connection]);
  const machines = store.machines();
  const row = rowTexts(machines, store.state);
  if (placement === "row") {
    const press = () => {
      const only = machines.length === 1 ? machines[0] : undefined;
      if (only && terminals && store.state(only.id).status?.cli === "signed_out") void store.signIn(only.id);
      else void store.openSettings();
    };
    return (
      <PreferenceRow label="GitHub" hint={row.hint} tooltip={row.tooltip} last={last}>
        <SectionAction quiet={row.quiet} disabled={row.disabled} onClick={press}>
          {row.button}
        </SectionAction>
      </PreferenceRow>
    );
  }
  return (
    <IntegrationDialog
      title="GitHub"
      doneLabel="Done"
      description="Issues come through gh on the chat's machine, signed in with that machine's own GitHub login."
    >
      {machines.map((m, i) => {
        const s = store.state(m.id);
        const hint = machineHint(s);
        return (
          <PreferenceRow
            key={m.id}
            label={m.label}
            hint={
              <>
                {hint.text}
                {hint.error ? <span className="text-red-600">{hint.error}</span> : null}
              </>
            }
            last={i === machines.length - 1}
          >
            {s.status?.cli === "signed_out" && terminals ? (
              <Button onClick={() => void store.signIn(m.id)} disabled={s.signingIn}>
                {s.signingIn ? "Signing in…" : "Sign in"}
              </Button>
            ) : null}
            <Button quiet disabled={s.fetching || s.signingIn} onClick={() => void store.check(m.id, true)}>
              {s.fetching ? "Checking…" : "Check again"}
            </Button>
          </PreferenceRow>
        );
      })}
    </IntegrationDialog>
  );
}

export function FrameGithubSettings(props: Props) {
  return <Settings connection={useHostConnection()} {...props} />;
}

export default function GithubSettings(props: Props) {
  return <Settings connection={useHostConnection()} {...props} />;
}
