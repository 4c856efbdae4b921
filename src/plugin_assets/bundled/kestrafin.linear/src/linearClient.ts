// The Linear client: GraphQL over the declared API-key connection the host keeps on this
// device. The key never reaches this code; the host adds it to each request.
import { cut, issueText } from "./snapshot";

export const CONNECTION = "kestrafin.linear.key";
export const CONTENT_TYPE = "application/vnd.kestrafin.linear-issue+json";
export const WEB_HOST = "linear.app";
export const DEFAULT_LIMIT = 20;
export const MAX_LIMIT = 250;
export const COMMENTS = 50;

export type ErrorCode = "not_connected" | "unauthorized" | "not_found" | "network" | "other";
export class LinearError extends Error {
  constructor(
    readonly code: ErrorCode,
    message: string,
  ) {
    super(message);
  }
}

// One GraphQL request through the host: its HTTP status and body text (null when the
// body was not UTF-8).
export type Transport = (json: { query: string; variables: Record<string, unknown> }) => Promise<{
  status: number;
  body: string | null;
}>;

const FIELDS = "identifier title url updatedAt branchName state { type name } labels { nodes { name } } assignee { id }";
const OPEN = 'filter: { state: { type: { nin: ["completed", "canceled"] } } }';
export const QUERIES = {
  mine: `query($n: Int!) { viewer { assignedIssues(first: $n, orderBy: updatedAt, ${OPEN}) { nodes { ${FIELDS} } } } }`,
  search: `query($term: String!, $n: Int!) { searchIssues(term: $term, first: $n) { nodes { ${FIELDS} } } }`,
  one: `query($id: String!) { issue(id: $id) { ${FIELDS} } }`,
  viewer: "query { viewer { id name organization { name } } }",
  full: `query($id: String!) { issue(id: $id) { ${FIELDS} description comments(first: ${COMMENTS}) { nodes { body createdAt user { name } externalUser { name } botActor { name } } } } }`,
};

function at(value: unknown, pointer: string): unknown {
  let cur = value;
  for (const part of pointer.split("/").slice(1)) {
    if (cur === null || typeof cur !== "object") return undefined;
    cur = (cur as Record<string, unknown>)[part];
  }
  return cur;
}

// The data of a reply, or the failure it tells.
export function readReply(status: number, body: string | null): unknown {
  let doc: unknown = undefined;
  if (body !== null) {
    try {
      doc = JSON.parse(body);
    } catch {
      doc = undefined;
    }
  }
  const errors = Array.isArray(at(doc, "/errors")) ? (at(doc, "/errors") as unknown[]) : [];
  const codes = errors.map((e) => at(e, "/extensions/code")).filter((c): c is string => typeof c === "string");
  if (status === 401 || codes.includes("AUTHENTICATION_ERROR")) {
    throw new LinearError("unauthorized", "Linear rejected this key. Check it and paste it again.");
  }
  if (errors.length) {
    const first = errors[0];
    const presentable = at(first, "/extensions/userPresentableMessage");
    const own = at(first, "/message");
    const chosen = presentable !== undefined ? presentable : own;
    const text = typeof chosen === "string" ? chosen : "Linear returned an error.";
    if (text.toLowerCase().includes("not found") || (typeof own === "string" && own.toLowerCase().includes("not found"))) {
      throw new LinearError("not_found", text);
    }
    if (codes.includes("RATELIMITED")) {
      throw new LinearError("other", "Linear is limiting requests from this key. Try again in a minute.");
    }
    throw new LinearError("other", `Linear: ${text}`);
  }
  const data = at(doc, "/data");
  if (data !== undefined && data !== null && status >= 200 && status <= 299) return data;
  throw new LinearError("other", `Linear answered HTTP ${status} with no data.`);
}

// The client's failure for a host call that failed.
export function hostFailure(e: unknown): LinearError {
  const code = typeof e === "object" && e !== null && "code" in e ? String((e as { code: unknown }).code) : "";
  const message = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  if (code === "NeedsUserInput") return new LinearError("not_connected", "Linear isn't connected on this device.");
  if (code === "DeadlineExceeded") return new LinearError("network", "Couldn't reach Linear: the request timed out.");
  if (code === "Unavailable") return new LinearError("network", `Couldn't reach Linear: ${message || "the connection failed"}.`);
  return new LinearError("other", `Couldn't reach Linear: ${message}`);
}

const IDENT = /^[A-Za-z][A-Za-z0-9]*-\d+$/;

export function asIdentifier(query: string): string | null {
  const text = query.trim().replace(/^#+/, "");
  return IDENT.test(text) ? text.toUpperCase() : null;
}

export function identifierOf(uri: string): string | null {
  if (uri.startsWith("linear:")) {
    const id = uri.slice("linear:".length);
    return IDENT.test(id) ? id.toUpperCase() : null;
  }
  const m = /^https:\/\/linear\.app\/[^/?#]+\/issue\/([A-Za-z][A-Za-z0-9]*-\d+)(?:[/?#].*)?$/i.exec(uri);
  return m ? m[1].toUpperCase() : null;
}

function daysIn(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

// Milliseconds since the epoch of an RFC 3339 time (also "t" or a blank between date and
// time, no seconds, no zone for UTC, an hours-only or colon-less offset), or null.
export function parseTimestampMs(text: string): number | null {
  const m =
    /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$/.exec(
      text,
    );
  if (!m) return null;
  const [year, month, dayOf, hour, minute] = [m[1], m[2], m[3], m[4], m[5]].map(Number);
  const second = m[6] ? Number(m[6]) : 0;
  const ms = m[7] ? Number(m[7].slice(0, 3).padEnd(3, "0")) : 0;
  if (month < 1 || month > 12 || dayOf < 1 || dayOf > daysIn(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offset = 0;
  if (m[9]) {
    const oh = Number(m[10]);
    const om = m[11] ? Number(m[11]) : 0;
    if (oh > 23 || om > 59) return null;
    offset = (m[9] === "-" ? -1 : 1) * (oh * 60 + om) * 60_000;
  }
  const value = Date.UTC(year, month - 1, dayOf, hour, minute, second, ms) - offset;
  return Number.isFinite(value) && value >= 0 ? value : null;
}

export type Kind = "triage" | "backlog" | "unstarted" | "started" | "completed" | "canceled";
export function kindOf(type: string | undefined): Kind {
  switch (type) {
    case "triage":
    case "backlog":
    case "started":
    case "completed":
      return type;
    case "canceled":
    case "duplicate":
      return "canceled";
    default:
      return "unstarted";
  }
}

export type Issue = {
  identifier: string;
  title: string;
  url: string;
  updatedAt: string;
  state?: { type: string; name: string };
  labels: string[];
  assigneeId?: string;
  description?: string;
  branchName?: string;
  comments: { body: string; createdAt: string; author?: string }[];
};

const str = (v: unknown): v is string => typeof v === "string";

// One issue node, or null when a required field is missing or of the wrong type.
export function parseIssue(node: unknown): Issue | null {
  if (node === null || typeof node !== "object") return null;
  const n = node as Record<string, unknown>;
  if (!str(n.identifier) || !str(n.title) || !str(n.url) || !str(n.updatedAt)) return null;
  const issue: Issue = { identifier: n.identifier, title: n.title, url: n.url, updatedAt: n.updatedAt, labels: [], comments: [] };
  if (n.state !== undefined && n.state !== null) {
    const s = n.state as Record<string, unknown>;
    if (typeof s !== "object" || !str(s.type) || !str(s.name)) return null;
    issue.state = { type: s.type, name: s.name };
  }
  const labels = at(n, "/labels/nodes");
  if (labels !== undefined && labels !== null) {
    if (!Array.isArray(labels)) return null;
    for (const l of labels) {
      const name = at(l, "/name");
      if (!str(name)) return null;
      issue.labels.push(name);
    }
  }
  const assignee = at(n, "/assignee/id");
  if (assignee !== undefined && assignee !== null) {
    if (!str(assignee)) return null;
    issue.assigneeId = assignee;
  }
  for (const field of ["description", "branchName"] as const) {
    const v = n[field];
    if (v === undefined || v === null) continue;
    if (!str(v)) return null;
    issue[field] = v;
  }
  const comments = at(n, "/comments/nodes");
  if (comments !== undefined && comments !== null) {
    if (!Array.isArray(comments)) return null;
    for (const c of comments) {
      const body = at(c, "/body");
      const createdAt = at(c, "/createdAt");
      if (!str(body) || !str(createdAt)) return null;
      const names = ["/user/name", "/externalUser/name", "/botActor/name"].map((p) => at(c, p));
      const author = names.find((v): v is string => str(v) && v !== "");
      issue.comments.push({ body, createdAt, author });
    }
  }
  return issue;
}

function issues(list: unknown): Issue[] {
  return Array.isArray(list) ? list.map(parseIssue).filter((i): i is Issue => i !== null) : [];
}

export type Viewer = { id: string; name: string; organization: string };

export function toItem(issue: Issue, viewer: Viewer | null, now: number) {
  const kind = kindOf(issue.state?.type);
  const label = cut(issue.state?.name ?? "", 64);
  const item: Record<string, unknown> = {
    uri: `linear:${issue.identifier}`,
    revision: cut(issue.updatedAt, 128),
    title: cut(issue.title, 200) || issue.identifier,
    key: issue.identifier,
    state: label ? { kind, label } : { kind },
    url: issue.url,
    contentType: CONTENT_TYPE,
    data: { schemaVersion: 1, key: issue.identifier, title: issue.title, url: issue.url, fetchedAtMs: now },
  };
  if (issue.state?.name) item.subtitle = cut(issue.state.name, 200);
  const updated = parseTimestampMs(issue.updatedAt);
  if (updated !== null) item.updatedAtMs = updated;
  if (issue.branchName) item.branch = cut(issue.branchName, 200);
  return { item, mine: viewer !== null && issue.assigneeId === viewer.id, open: kind !== "completed" && kind !== "canceled", updated: updated ?? 0 };
}

type Ranked = ReturnType<typeof toItem>;

// Open first, then most recent; then the user's own ahead, keeping that order. An issue
// the query named stays first.
export function order(list: Ranked[], named: string | null): Ranked[] {
  let pinned: Ranked[] = [];
  let rest = list;
  if (named && list.length && list[0].item.key === named) {
    pinned = [list[0]];
    rest = list.slice(1);
  }
  const sorted = [...rest].sort((a, b) => Number(b.open) - Number(a.open) || b.updated - a.updated);
  return [...pinned, ...sorted.filter((r) => r.mine), ...sorted.filter((r) => !r.mine)];
}

export function promptTextOf(issue: Issue): string {
  return issueText(
    issue.identifier,
    issue.title,
    issue.url,
    issue.description,
    issue.comments.map((c) => ({ author: c.author ?? "Linear", createdAtMs: parseTimestampMs(c.createdAt) ?? 0, body: c.body })),
  );
}

export function createLinearClient(transport: Transport, now: () => number = Date.now) {
  let owner: Promise<Viewer> | null = null;

  async function request(query: string, variables: Record<string, unknown>): Promise<unknown> {
    let reply;
    try {
      reply = await transport({ query, variables });
    } catch (e) {
      throw hostFailure(e);
    }
    return readReply(reply.status, reply.body);
  }

  function viewer(): Promise<Viewer> {
    if (!owner) {
      const pending = request(QUERIES.viewer, {}).then((data) => {
        const id = at(data, "/viewer/id");
        if (!str(id)) throw new LinearError("other", "Linear answered no viewer.");
        const name = at(data, "/viewer/name");
        const org = at(data, "/viewer/organization/name");
        return { id, name: str(name) ? name : "", organization: str(org) ? org : "" };
      });
      owner = pending;
      pending.catch(() => {
        if (owner === pending) owner = null;
      });
    }
    return owner;
  }

  async function search(query: string, limit?: number) {
    const who = await viewer();
    const n = Math.min(MAX_LIMIT, Math.max(1, Math.floor(limit ?? DEFAULT_LIMIT)));
    const q = query.trim();
    const at_ = now();
    let found: Issue[];
    let named: string | null = null;
    if (!q) {
      found = issues(at(await request(QUERIES.mine, { n }), "/viewer/assignedIssues/nodes"));
    } else {
      named = asIdentifier(q);
      const [listed, one] = await Promise.all([
        request(QUERIES.search, { term: q, n }),
        named
          ? request(QUERIES.one, { id: named }).catch((e) => {
              if (e instanceof LinearError && e.code === "not_found") return null;
              throw e;
            })
          : Promise.resolve(null),
      ]);
      const first = one === null ? null : parseIssue(at(one, "/issue"));
      found = first ? [first] : [];
      const seen = new Set(found.map((i) => i.identifier));
      for (const issue of issues(at(listed, "/searchIssues/nodes"))) {
        if (seen.has(issue.identifier)) continue;
        seen.add(issue.identifier);
        found.push(issue);
      }
    }
    const items = order(found.map((i) => toItem(i, who, at_)), named)
      .slice(0, n)
      .map((r) => r.item);
    return { items, label: "Linear" };
  }

  async function full(uri: string): Promise<Issue> {
    const id = identifierOf(uri);
    if (!id) throw new LinearError("not_found", `${uri} isn't a Linear issue.`);
    const missing = () => new LinearError("not_found", `${id} isn't in your Linear workspace.`);
    let data;
    try {
      data = await request(QUERIES.full, { id });
    } catch (e) {
      if (e instanceof LinearError && e.code === "not_found") throw missing();
      throw e;
    }
    const issue = parseIssue(at(data, "/issue"));
    if (!issue) throw missing();
    return issue;
  }

  return {
    viewer,
    search,
    async resolve(uri: string) {
      const issue = await full(uri);
      return toItem(issue, await viewer(), now()).item;
    },
    async promptText(uri: string) {
      return promptTextOf(await full(uri));
    },
    forget() {
      owner = null;
    },
  };
}

export type LinearClient = ReturnType<typeof createLinearClient>;
