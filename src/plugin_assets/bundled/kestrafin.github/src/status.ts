// The GitHub settings state of one view: every connected machine's gh status, kept up to
// date over the view's wire, and the texts of the settings row built from it.

export type Cli = "missing" | "signed_out" | "ready";
export type Status = { cli: Cli; login: string | null; detail: string | null };
export type MachineState = { status?: Status; error?: string; fetching: boolean; signingIn: boolean };
export type Machine = { id: string; label: string };
export type Wire = { call(method: string, params: unknown, opts?: { deadlineMs?: number }): Promise<unknown> };

export function createStatusStore(wire: Wire) {
  const states = new Map<string, MachineState>();
  let machines: Machine[] = [];
  const listeners = new Set<() => void>();
  let version = 0;
  let loading: Promise<void> | null = null;

  const changed = () => {
    version += 1;
    for (const l of listeners) l();
  };
  const state = (id: string): MachineState => {
    let s = states.get(id);
    if (!s) {
      s = { fetching: false, signingIn: false };
      states.set(id, s);
    }
    return s;
  };

  async function check(id: string, recheck = false): Promise<void> {
    const s = state(id);
    s.fetching = true;
    changed();
    try {
      const reply = (await wire.call("commands.execute", {
        command: "kestrafin.github.status",
        machine: id,
        args: { recheck },
      })) as { result?: Status } | null;
      if (!reply || reply.result === undefined) throw new Error("gh didn't answer");
      s.status = reply.result;
      s.error = undefined;
    } catch (e) {
      s.error = e instanceof Error ? e.message : String(e);
    } finally {
      s.fetching = false;
      changed();
    }
  }

  function load(): Promise<void> {
    if (loading) return loading;
    loading = (async () => {
      try {
        const reply = (await wire.call("machines.list", {})) as {
          machines?: { hostId: string; label?: string; connected?: boolean }[];
        };
        machines = (reply?.machines ?? [])
          .filter((m) => m.connected)
          .map((m) => ({ id: m.hostId, label: m.label || m.hostId }));
        changed();
        await Promise.all(machines.filter((m) => !states.has(m.id)).map((m) => check(m.id)));
      } finally {
        loading = null;
      }
    })();
    return loading;
  }

  async function signIn(id: string): Promise<void> {
    const s = state(id);
    if (s.signingIn) return;
    s.signingIn = true;
    s.error = undefined;
    changed();
    let failure: string | undefined;
    try {
      await wire.call("terminal.run", { machine: id, program: "gh", args: ["auth", "login"], title: "Sign in to GitHub" });
    } catch (e) {
      failure = e instanceof Error ? e.message : String(e);
    }
    s.signingIn = false;
    changed();
    await check(id, true);
    if (failure) {
      s.error = failure;
      changed();
    }
  }

  return {
    load,
    check,
    signIn,
    openSettings: () => wire.call("ui.openRoute", { route: { region: "settings" } }),
    machines: () => machines,
    state: (id: string) => states.get(id) ?? { fetching: false, signingIn: false },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    version: () => version,
  };
}

export type StatusStore = ReturnType<typeof createStatusStore>;

export function shortState(s: MachineState): string {
  if (s.signingIn) return "signing in…";
  if (!s.status && s.error) return "couldn't check";
  if (!s.status) return "checking…";
  if (s.status.cli === "ready") return s.status.login ? `signed in as ${s.status.login}` : "signed in";
  if (s.status.cli === "signed_out") return "gh not signed in";
  return "gh not installed";
}

export function rowTexts(machines: Machine[], stateOf: (id: string) => MachineState) {
  const lines = machines.map((m) => `${m.label}: ${shortState(stateOf(m.id))}`);
  const ready = machines.length > 0 && machines.every((m) => stateOf(m.id).status?.cli === "ready");
  let hint: string;
  if (!machines.length) hint = "No machine connected";
  else if (machines.some((m) => !stateOf(m.id).status && !stateOf(m.id).error)) hint = "Checking gh…";
  else if (ready) {
    const logins = [...new Set(machines.map((m) => stateOf(m.id).status?.login).filter((l): l is string => !!l))];
    hint = logins.length ? `Signed in as ${logins.join(", ")}` : "Signed in";
    if (machines.length > 1) hint += ` on ${machines.length} machines`;
  } else hint = lines.join(" · ");
  return {
    hint,
    tooltip: lines.join("\n"),
    button: ready ? "Manage" : "Connect",
    quiet: ready,
    disabled: !machines.length || stateOf(machines[0].id).signingIn,
  };
}

// The hint of a machine's row on the settings page.
export function machineHint(s: MachineState): { text: string; error?: string } {
  if (!s.status) return s.error ? { text: "", error: s.error } : { text: "Checking gh…" };
  const st = s.status;
  let text =
    st.cli === "ready" ? (st.login ? `Signed in as ${st.login}` : "Signed in") : st.cli === "signed_out" ? "gh isn't signed in" : "gh isn't installed";
  if (st.cli !== "ready" && st.detail && !st.detail.startsWith("gh isn't signed in") && !st.detail.startsWith("gh isn't installed")) {
    text += `. ${st.detail}`;
  }
  return s.error ? { text, error: ` · couldn't re-check: ${s.error}` } : { text };
}
