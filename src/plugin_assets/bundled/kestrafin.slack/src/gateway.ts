// Slack on this machine's gateway: a pasted message link's thread as a context item (the
// user token), and a DM to the token owner when a chat needs them (the bot token). Both
// tokens are declared connections the gateway keeps and adds to requests itself.

export const DOMAIN = "slack.com";
export const API_HOST = "slack.com";
export const CONTENT_TYPE = "application/vnd.kestrafin.slack-thread+json";
export const USER = "kestrafin.slack.user";
export const BOT = "kestrafin.slack.bot";
export const PAGE_SIZE = "200";
export const MAX_MESSAGES = 1000;
export const TEXT_BYTES = 8 * 1024;
export const TITLE_MAX = 80;
export const CACHE_MS = 60_000;
export const TEST_DM = "Test from Kestrafin: this is where a chat that needs you will show up.";

export type Code = "not_connected" | "unauthorized" | "missing_scope" | "not_found" | "wrong_workspace" | "network" | "other";
export class SlackError extends Error {
  constructor(
    readonly code: Code,
    message: string,
  ) {
    super(message);
  }
}

export type Reply = { status: number; headers: Record<string, string>; body: string };
export type Host = {
  connections: {
    request(id: string, req: { method: "POST"; path: string; form: Record<string, string> }, signal?: AbortSignal): Promise<Reply>;
    status(id: string): Promise<{ connected: boolean }>;
  };
  storage: { get(key: string): Promise<unknown>; set(key: string, value: unknown): Promise<void> };
  errors: { create(code: string, message: string): Error; unavailable(message: string): Error };
};

function hostCode(e: unknown): string {
  return typeof e === "object" && e !== null && "code" in e ? String((e as { code: unknown }).code) : "";
}
function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : "";
}

export function limited(retryAfter: string | undefined): string {
  const t = (retryAfter ?? "").trim();
  const n = /^\+?\d+$/.test(t) ? Number(t) : 0;
  return `Slack is limiting requests from this token. Try again ${n > 0 ? `in ${n} seconds` : "in a minute"}.`;
}

function header(headers: Record<string, string>, name: string): string | undefined {
  for (const [k, v] of Object.entries(headers ?? {})) if (k.toLowerCase() === name) return v;
  return undefined;
}

// The answer of one Web API reply, or the failure it tells.
export function readSlack(method: string, reply: Reply): Record<string, unknown> {
  if (reply.status === 429) throw new SlackError("other", limited(header(reply.headers, "retry-after")));
  let doc: unknown;
  try {
    doc = JSON.parse(reply.body);
  } catch {
    doc = undefined;
  }
  if (doc === null || typeof doc !== "object" || Array.isArray(doc)) {
    throw new SlackError("other", `Slack answered ${method} with HTTP ${reply.status} and no reply.`);
  }
  const body = doc as Record<string, unknown>;
  if (body.ok === true) return body;
  const code = typeof body.error === "string" ? body.error : "unknown_error";
  if (["invalid_auth", "not_authed", "token_revoked", "account_inactive", "token_expired", "not_allowed_token_type"].includes(code)) {
    throw new SlackError(
      "unauthorized",
      "Slack rejected this token. It may have been revoked or mistyped; copy it again from the app's OAuth & Permissions page.",
    );
  }
  if (code === "missing_scope") {
    const needed = typeof body.needed === "string" ? body.needed : "a scope it needs";
    throw new SlackError(
      "missing_scope",
      `The Slack app is missing the ${needed} scope. Add it under OAuth & Permissions, reinstall the app, and paste the new token.`,
    );
  }
  if (code === "ratelimited") throw new SlackError("other", limited(header(reply.headers, "retry-after")));
  if (["channel_not_found", "thread_not_found", "message_not_found", "user_not_found"].includes(code)) {
    throw new SlackError("not_found", `Slack: ${code}`);
  }
  throw new SlackError("other", `Slack couldn't do ${method}: ${code}.`);
}

export async function call(
  host: Host,
  connection: string,
  method: string,
  form: Record<string, string>,
  signal?: AbortSignal,
): Promise<Record<string, unknown>> {
  let reply: Reply;
  try {
    reply = await host.connections.request(connection, { method: "POST", path: `/api/${method}`, form }, signal);
  } catch (e) {
    const code = hostCode(e);
    const message = messageOf(e);
    if (code === "NeedsUserInput" || code === "NotFound") {
      throw new SlackError(
        "not_connected",
        "Reading a Slack thread needs the Slack user token on this machine. Connect Slack in Options → Integrations.",
      );
    }
    if (code === "DeadlineExceeded") throw new SlackError("network", "Couldn't reach Slack: the request timed out.");
    if (code === "Unavailable") throw new SlackError("network", `Couldn't reach Slack: ${message || "the connection failed"}.`);
    throw new SlackError("other", `Couldn't reach Slack: ${message}`);
  }
  return readSlack(method, reply);
}

// ---- message links ----

export type Permalink = {
  host: string;
  team: string;
  enterprise: boolean;
  channel: string;
  ts: string;
  threadTs?: string;
};

export function parsePermalink(text: string): Permalink | null {
  let link = text.trim();
  if (!link.startsWith("https://")) return null;
  const hash = link.indexOf("#");
  if (hash >= 0) link = link.slice(0, hash);
  const q = link.indexOf("?");
  const query = q >= 0 ? link.slice(q + 1) : "";
  if (q >= 0) link = link.slice(0, q);
  const rest = link.slice("https://".length);
  const slash = rest.indexOf("/");
  const host = (slash >= 0 ? rest.slice(0, slash) : rest).toLowerCase();
  const path = slash >= 0 ? rest.slice(slash) : "";
  const suffix = `.${DOMAIN}`;
  if (!host.endsWith(suffix)) return null;
  let team = host.slice(0, -suffix.length);
  let enterprise = false;
  let bare = team;
  if (team.endsWith(".enterprise")) {
    enterprise = true;
    bare = team.slice(0, -".enterprise".length);
  }
  if (!/^[a-z0-9-]+$/.test(bare)) return null;
  team = enterprise ? `${bare}.enterprise` : bare;
  const m = /^\/archives\/([A-Za-z0-9]+)\/p(\d{16})$/.exec(path.replace(/\/$/, ""));
  if (!m) return null;
  const out: Permalink = { host, team, enterprise, channel: m[1].toUpperCase(), ts: `${m[2].slice(0, 10)}.${m[2].slice(10)}` };
  for (const pair of query.split("&")) {
    const eq = pair.indexOf("=");
    const name = eq >= 0 ? pair.slice(0, eq) : pair;
    if (name !== "thread_ts") continue;
    const value = (eq >= 0 ? pair.slice(eq + 1) : "").replace(/%2[Ee]/g, ".");
    if (/^\d+\.\d+$/.test(value)) out.threadTs = value;
    break;
  }
  return out;
}

// ---- markup ----

export function unescape(text: string): string {
  return text.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}

export function readable(text: string, names: Map<string, string>): string {
  let out = "";
  let i = 0;
  while (i < text.length) {
    const open = text.indexOf("<", i);
    if (open < 0) break;
    const close = text.indexOf(">", open);
    if (close < 0) break;
    out += unescape(text.slice(i, open));
    out += segment(text.slice(open + 1, close), names);
    i = close + 1;
  }
  return out + unescape(text.slice(i));
}

function segment(inner: string, names: Map<string, string>): string {
  const bar = inner.indexOf("|");
  const target = bar >= 0 ? inner.slice(0, bar) : inner;
  const label = bar >= 0 ? inner.slice(bar + 1) : undefined;
  if (target.startsWith("@")) {
    const id = target.slice(1);
    if (label) return `@${label.replace(/^@+/, "")}`;
    return `@${names.get(id) ?? id}`;
  }
  if (target.startsWith("#")) return `#${label || target.slice(1)}`;
  if (target.startsWith("!")) {
    if (label) return label;
    const name = target.slice(1).split("^")[0];
    return `@${name}`;
  }
  const url = unescape(target);
  if (label && label !== target && `mailto:${label}` !== target) return `${unescape(label)} (${url})`;
  if (label && label === target) return unescape(label);
  return url;
}

// User ids mentioned without a label, in order of appearance.
export function mentioned(text: string): string[] {
  const ids: string[] = [];
  for (const m of text.matchAll(/<@([A-Za-z0-9]+)>/g)) ids.push(m[1]);
  return ids;
}

export type Message = {
  ts: string;
  user?: string;
  botId?: string;
  username?: string;
  botName?: string;
  realName?: string;
  displayName?: string;
  text: string;
  files: { name?: string; title?: string }[];
};

// A message as read from Slack, or null when a field has the wrong type.
export function parseMessage(raw: unknown): Message | null {
  if (raw === null || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  const opt = (v: unknown): v is string | undefined => v === undefined || typeof v === "string";
  const bot = r.bot_profile as Record<string, unknown> | undefined;
  const profile = r.user_profile as Record<string, unknown> | undefined;
  if ((bot !== undefined && (bot === null || typeof bot !== "object")) || (profile !== undefined && (profile === null || typeof profile !== "object")))
    return null;
  const fields = [r.ts, r.user, r.bot_id, r.username, r.text, bot?.name, profile?.real_name, profile?.display_name];
  if (!fields.every(opt)) return null;
  if (r.files !== undefined && !Array.isArray(r.files)) return null;
  const files: Message["files"] = [];
  for (const f of (r.files as unknown[] | undefined) ?? []) {
    if (f === null || typeof f !== "object") return null;
    const file = f as Record<string, unknown>;
    if (!opt(file.name) || !opt(file.title)) return null;
    files.push({ name: file.name as string | undefined, title: file.title as string | undefined });
  }
  return {
    ts: (r.ts as string | undefined) ?? "",
    user: r.user as string | undefined,
    botId: r.bot_id as string | undefined,
    username: r.username as string | undefined,
    botName: bot?.name as string | undefined,
    realName: profile?.real_name as string | undefined,
    displayName: profile?.display_name as string | undefined,
    text: (r.text as string | undefined) ?? "",
    files,
  };
}

export function bodyOf(message: Message, names: Map<string, string>): string {
  let body = readable(message.text, names);
  for (const file of message.files) {
    const name = file.title || file.name;
    if (name) body += `\n[file: ${name}]`;
  }
  return body;
}

export function authorOf(message: Message, names: Map<string, string>): string {
  if (message.botId) return message.botName || message.username || "Slack";
  if (message.user) return names.get(message.user) ?? message.user;
  return message.username || "Slack";
}

function tsParts(ts: string): [number, number] {
  const [s, f] = ts.split(".");
  const n = (x: string | undefined) => (x && /^\d+$/.test(x) ? Number(x) : 0);
  return [n(s), n(f)];
}

export function byTs(a: Message, b: Message): number {
  const [as, af] = tsParts(a.ts);
  const [bs, bf] = tsParts(b.ts);
  return as - bs || af - bf;
}

export function timeText(ts: string): string {
  const [s, f] = tsParts(ts);
  const d = new Date(s * 1000 + Math.floor(f / 1000));
  if (Number.isNaN(d.getTime()) || d.getUTCFullYear() > 9999) return "unknown time";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${String(d.getUTCFullYear()).padStart(4, "0")}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())} UTC`;
}

const bytes = (s: string) => new TextEncoder().encode(s).length;

// The longest prefix of `text` within `budget` bytes, cut on a character boundary.
export function prefixWithin(text: string, budget: number): string {
  if (budget <= 0) return "";
  let used = 0;
  let end = 0;
  for (const ch of text) {
    const size = bytes(ch);
    if (used + size > budget) break;
    used += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

function closingNote(left: number): string {
  return `\n… ${left} ${left === 1 ? "more message" : "more messages"} not included.\n`;
}

export type Block = { author: string; ts: string; body: string };

export function threadText(channel: string, host: string, link: string, blocks: Block[], limit = TEXT_BYTES): string {
  const count = blocks.length;
  let text = `Slack thread in ${channel} (${host}), ${count} ${count === 1 ? "message" : "messages"}\n${link}\n`;
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i];
    const block = `\n${b.author}, ${timeText(b.ts)}:\n${b.body}\n`;
    const remaining = blocks.length - i - 1;
    const note = remaining > 0 ? closingNote(remaining) : "";
    if (bytes(text) + bytes(block) + bytes(note) <= limit) {
      text += block;
      continue;
    }
    if (i === 0) {
      const reserve = remaining > 0 ? bytes(closingNote(remaining)) : 0;
      const room = limit - bytes(text) - reserve - bytes("…\n");
      text += `${prefixWithin(block, room).replace(/[ \t]+$/, "")}…\n`;
      if (remaining > 0) text += closingNote(remaining);
      break;
    }
    text += closingNote(blocks.length - i);
    break;
  }
  return text.replace(/[ \t\r\n]+$/, "");
}

export function titleOf(first: { body: string; author: string } | undefined): string {
  if (!first) return "Slack thread";
  const line = first.body
    .split("\n")
    .map((l) => l.replace(/\s+/g, " ").trim())
    .find((l) => l);
  const title = line ?? `Message from ${first.author}`;
  if ([...title].length <= TITLE_MAX) return title;
  return `${[...title].slice(0, TITLE_MAX - 1).join("").replace(/\s+$/, "")}…`;
}

// ---- DMs ----

export function escapeText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}
function bold(text: string): string {
  return `*${escapeText(text.replace(/\*/g, "").trim())}*`;
}

export function dmText(kind: string, title: string, machine: string, agent?: string): string {
  const verb = kind === "approval" ? "needs your input on" : kind === "failed" ? "failed on" : "finished on";
  const t = title.trim() ? title : "New chat";
  const m = machine.trim() ? machine : "a machine";
  let line = `${bold(t)} ${verb} ${bold(m)}`;
  if (agent) line += ` · ${escapeText(agent)}`;
  return line;
}

export type DmSettings = { on: boolean; user?: string };
export function readDm(value: unknown): DmSettings {
  const v = (value ?? {}) as Record<string, unknown>;
  const out: DmSettings = { on: v.on === true };
  if (typeof v.user === "string") out.user = v.user;
  return out;
}

export type Outcome = { outcome: "delivered" } | { outcome: "failed"; error: string } | { outcome: "unknown"; error: string };

// ---- the gateway part ----

export function createSlack(host: Host, now: () => number = Date.now) {
  let me: Promise<{ userId: string; team: string | null; name: string }> | null = null;
  const cache = new Map<string, { at: number; value: { item: Record<string, unknown>; text: string } }>();

  function whoAmI(signal?: AbortSignal) {
    if (!me) {
      const pending = call(host, USER, "auth.test", {}, signal).then((r) => {
        const url = typeof r.url === "string" ? r.url.toLowerCase() : "";
        const m = new RegExp(`^https://([a-z0-9-]+(?:\\.enterprise)?)\\.${DOMAIN.replace(".", "\\.")}/?$`).exec(url);
        return { userId: String(r.user_id ?? ""), team: m ? m[1] : null, name: String(r.user ?? "") };
      });
      me = pending;
      pending.catch(() => {
        if (me === pending) me = null;
      });
    }
    return me;
  }

  async function readThread(uri: string, signal?: AbortSignal) {
    const link = uri.startsWith("slack:") ? decodeURIComponent(uri.slice("slack:".length)) : uri.trim();
    const hit = cache.get(link);
    if (hit && now() - hit.at < CACHE_MS) return hit.value;
    const p = parsePermalink(link);
    if (!p) throw new SlackError("other", "That isn't a Slack message link. Use Copy link on a message in Slack.");
    const who = await whoAmI(signal);
    if (!p.enterprise && who.team && p.team !== who.team) {
      throw new SlackError("wrong_workspace", `That link is for ${p.team}.${DOMAIN}, but Slack is connected to ${who.team}.${DOMAIN}.`);
    }
    const notFound = (e: unknown) =>
      e instanceof SlackError && e.code === "not_found"
        ? new SlackError("not_found", `Slack can't find that message. ${who.name} may not be in that channel, or the message was deleted.`)
        : e;
    const raw: unknown[] = [];
    let cursor = "";
    try {
      do {
        const form: Record<string, string> = { channel: p.channel, ts: p.threadTs ?? p.ts, limit: PAGE_SIZE };
        if (cursor) form.cursor = cursor;
        const page = await call(host, USER, "conversations.replies", form, signal);
        if (Array.isArray(page.messages)) raw.push(...page.messages);
        const meta = page.response_metadata as { next_cursor?: unknown } | undefined;
        cursor = typeof meta?.next_cursor === "string" ? meta.next_cursor : "";
      } while (cursor && raw.length < MAX_MESSAGES);
    } catch (e) {
      throw notFound(e);
    }
    const seen = new Set<string>();
    const messages = raw
      .map(parseMessage)
      .filter((m): m is Message => m !== null && !seen.has(m.ts) && (seen.add(m.ts), true))
      .sort(byTs)
      .slice(0, MAX_MESSAGES);
    const names = new Map<string, string>();
    for (const m of messages) {
      const name = m.realName?.trim() || m.displayName?.trim();
      if (m.user && name && !names.has(m.user)) names.set(m.user, name);
    }
    const wanted: string[] = [];
    for (const m of messages) {
      if (m.user && !(m.botId && m.botName !== undefined)) wanted.push(m.user);
      wanted.push(...mentioned(m.text));
    }
    const asked = new Set<string>();
    for (const id of wanted) {
      if (names.has(id) || asked.has(id)) continue;
      asked.add(id);
      try {
        const info = await call(host, USER, "users.info", { user: id }, signal);
        const user = (info.user ?? {}) as Record<string, unknown>;
        const profile = (user.profile ?? {}) as Record<string, unknown>;
        const pick = [profile.real_name, user.real_name, profile.display_name, user.name].find(
          (v): v is string => typeof v === "string" && v.trim() !== "",
        );
        names.set(id, pick?.trim() ?? id);
      } catch (e) {
        if (e instanceof SlackError && (e.code === "not_found" || e.code === "other")) names.set(id, id);
        else throw e;
      }
    }
    let channel: string;
    try {
      const info = await call(host, USER, "conversations.info", { channel: p.channel }, signal);
      const c = (info.channel ?? {}) as Record<string, unknown>;
      if (c.is_im === true) {
        const user = typeof c.user === "string" ? c.user : "";
        channel = user ? `DM with ${names.get(user) ?? user}` : "DM";
      } else if (c.is_mpim === true) channel = "group DM";
      else channel = `#${typeof c.name === "string" && c.name ? c.name : p.channel}`;
    } catch (e) {
      throw notFound(e);
    }
    const blocks = messages.map((m) => ({ author: authorOf(m, names), ts: m.ts, body: bodyOf(m, names) }));
    const title = titleOf(blocks[0]);
    const item: Record<string, unknown> = {
      uri: `slack:${encodeURIComponent(link)}`,
      revision: messages.length ? messages[messages.length - 1].ts : p.ts,
      title: [...title].slice(0, 200).join(""),
      subtitle: [...channel].slice(0, 200).join(""),
      url: link,
      contentType: CONTENT_TYPE,
      data: { schemaVersion: 1, channel, url: link, messageCount: messages.length, fetchedAtMs: now() },
    };
    const value = { item, text: threadText(channel, p.host, link, blocks) };
    for (const [k, v] of cache) if (now() - v.at >= CACHE_MS) cache.delete(k);
    cache.set(link, { at: now(), value });
    return value;
  }

  async function sendDm(text: string, signal?: AbortSignal): Promise<Outcome> {
    let recipient = "";
    try {
      recipient = (await whoAmI(signal)).userId;
    } catch {
      recipient = "";
    }
    if (!recipient) recipient = readDm(await host.storage.get("dm")).user ?? "";
    if (!recipient) return { outcome: "failed", error: "No Slack user to DM: connect the user token on this machine." };
    try {
      await call(host, BOT, "chat.postMessage", { channel: recipient, text, mrkdwn: "true" }, signal);
      return { outcome: "delivered" };
    } catch (e) {
      const message = messageOf(e);
      if (/timed out/i.test(message)) return { outcome: "unknown", error: `chat.postMessage: ${message}` };
      return { outcome: "failed", error: `chat.postMessage: ${message}` };
    }
  }

  async function sink(req: {
    destination: string;
    payload: { kind: string; title: string; agent?: string };
    signal?: AbortSignal;
  }): Promise<Outcome> {
    try {
      if (!readDm(await host.storage.get("dm")).on) return { outcome: "failed", error: "Slack DMs are off on this machine" };
      let machine = "";
      try {
        const d = JSON.parse(req.destination) as { machine?: unknown };
        if (typeof d?.machine === "string") machine = d.machine;
      } catch {
        machine = "";
      }
      return await sendDm(dmText(req.payload.kind, req.payload.title ?? "", machine, req.payload.agent), req.signal);
    } catch (e) {
      return { outcome: "failed", error: messageOf(e) };
    }
  }

  async function status() {
    const connected = async (id: string) => {
      try {
        return (await host.connections.status(id)).connected === true;
      } catch {
        return false;
      }
    };
    const [user, bot] = await Promise.all([connected(USER), connected(BOT)]);
    const dms = readDm(await host.storage.get("dm"));
    let name: string | null = null;
    let team: string | null = null;
    if (user) {
      try {
        const who = await whoAmI();
        name = who.name;
        team = who.team;
      } catch {
        name = null;
        team = null;
      }
    }
    return { user, bot, dms, name, team };
  }

  return { whoAmI, readThread, sendDm, sink, status };
}

export function pluginError(host: Pick<Host, "errors">, e: unknown): unknown {
  if (!(e instanceof SlackError)) return e;
  const code =
    e.code === "not_connected" || e.code === "unauthorized" || e.code === "missing_scope"
      ? "NeedsUserInput"
      : e.code === "not_found"
        ? "NotFound"
        : "Unavailable";
  return host.errors.create(code, e.message);
}

type Disposable = { dispose(): void };
export type ActivateContext = Host & {
  subscriptions: { push(...d: Disposable[]): void };
  contextItems: { register(id: string, provider: unknown): Disposable };
  attention: { registerSink(id: string, sink: unknown): Disposable };
  commands: { register(id: string, handler: (args?: Record<string, unknown>) => Promise<unknown>): Disposable };
};

export function activate(context: ActivateContext): void {
  const slack = createSlack(context);
  const guard = async <T>(work: () => Promise<T>): Promise<T> => {
    try {
      return await work();
    } catch (e) {
      throw pluginError(context, e);
    }
  };
  context.subscriptions.push(
    context.contextItems.register("kestrafin.slack.threads", {
      search: (query: string, _page?: unknown, call?: { signal?: AbortSignal }) =>
        guard(async () => {
          const q = query.trim();
          if (!parsePermalink(q)) return { items: [] };
          return { items: [(await slack.readThread(q, call?.signal)).item] };
        }),
      resolve: (uri: string, call?: { signal?: AbortSignal }) => guard(async () => (await slack.readThread(uri, call?.signal)).item),
      toPromptParts: (item: { uri: string }, budget: { maxChars: number }, call?: { signal?: AbortSignal }) =>
        guard(async () => {
          const { text } = await slack.readThread(item.uri, call?.signal);
          return [{ type: "text", text: [...text].slice(0, budget.maxChars).join("") }];
        }),
    }),
  );
  context.subscriptions.push(context.attention.registerSink("kestrafin.slack.dm", slack.sink));
  context.subscriptions.push(context.commands.register("kestrafin.slack.status", () => guard(() => slack.status())));
  context.subscriptions.push(
    context.commands.register("kestrafin.slack.setDms", (args) =>
      guard(async () => {
        const current = readDm(await context.storage.get("dm"));
        const dms: DmSettings = { on: args?.on === true };
        if (current.user !== undefined) dms.user = current.user;
        await context.storage.set("dm", dms);
        return { dms };
      }),
    ),
  );
  context.subscriptions.push(
    context.commands.register("kestrafin.slack.testDm", () =>
      guard(async () => {
        const outcome = await slack.sendDm(TEST_DM);
        if (outcome.outcome !== "delivered") {
          throw context.errors.unavailable(("error" in outcome && outcome.error) || "Slack didn't take the DM");
        }
        return { sent: true };
      }),
    ),
  );
}
