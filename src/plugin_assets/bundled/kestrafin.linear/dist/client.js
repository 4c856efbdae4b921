// ../../src/plugin_assets/bundled/kestrafin.linear/src/snapshot.ts
var TEXT_LIMIT = 8 * 1024;
var CUT_NOTE = "[Cut at 8 KB. The full issue is at the link above.]";
function cut(text, max) {
  if (text.length <= max) return text;
  let end = Math.max(0, max);
  const code = text.charCodeAt(end - 1);
  if (end > 0 && code >= 55296 && code <= 56319) end -= 1;
  return text.slice(0, end);
}
function day(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "1970-01-01";
  const pad = (n, w = 2) => String(n).padStart(w, "0");
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}
function issueText(key, title, url, body, comments) {
  const head = `Issue ${key}: ${title}
${url}`;
  const parts = [];
  const description = (body ?? "").trim();
  if (description) parts.push(description);
  const ordered = comments.map((c, i) => ({ c, i })).sort((a, b) => a.c.createdAtMs - b.c.createdAtMs || a.i - b.i).map(({ c }) => c);
  for (const comment of ordered) {
    parts.push(`Comment by ${comment.author} (${day(comment.createdAtMs)}):
${comment.body.trim()}`);
  }
  if (!parts.length) return head;
  let joined = parts.join("\n\n");
  if (joined.length > TEXT_LIMIT) joined = `${cut(joined, TEXT_LIMIT)}

${CUT_NOTE}`;
  return `${head}

${joined}`;
}

// ../../src/plugin_assets/bundled/kestrafin.linear/src/linearClient.ts
var CONNECTION = "kestrafin.linear.key";
var CONTENT_TYPE = "application/vnd.kestrafin.linear-issue+json";
var DEFAULT_LIMIT = 20;
var MAX_LIMIT = 250;
var COMMENTS = 50;
var LinearError = class extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
};
var FIELDS = "identifier title url updatedAt branchName state { type name } labels { nodes { name } } assignee { id }";
var OPEN = 'filter: { state: { type: { nin: ["completed", "canceled"] } } }';
var QUERIES = {
  mine: `query($n: Int!) { viewer { assignedIssues(first: $n, orderBy: updatedAt, ${OPEN}) { nodes { ${FIELDS} } } } }`,
  search: `query($term: String!, $n: Int!) { searchIssues(term: $term, first: $n) { nodes { ${FIELDS} } } }`,
  one: `query($id: String!) { issue(id: $id) { ${FIELDS} } }`,
  viewer: "query { viewer { id name organization { name } } }",
  full: `query($id: String!) { issue(id: $id) { ${FIELDS} description comments(first: ${COMMENTS}) { nodes { body createdAt user { name } externalUser { name } botActor { name } } } } }`
};
function at(value, pointer) {
  let cur = value;
  for (const part of pointer.split("/").slice(1)) {
    if (cur === null || typeof cur !== "object") return void 0;
    cur = cur[part];
  }
  return cur;
}
function readReply(status, body) {
  let doc = void 0;
  if (body !== null) {
    try {
      doc = JSON.parse(body);
    } catch {
      doc = void 0;
    }
  }
  const errors = Array.isArray(at(doc, "/errors")) ? at(doc, "/errors") : [];
  const codes = errors.map((e) => at(e, "/extensions/code")).filter((c) => typeof c === "string");
  if (status === 401 || codes.includes("AUTHENTICATION_ERROR")) {
    throw new LinearError("unauthorized", "Linear rejected this key. Check it and paste it again.");
  }
  if (errors.length) {
    const first = errors[0];
    const presentable = at(first, "/extensions/userPresentableMessage");
    const own = at(first, "/message");
    const chosen = presentable !== void 0 ? presentable : own;
    const text = typeof chosen === "string" ? chosen : "Linear returned an error.";
    if (text.toLowerCase().includes("not found") || typeof own === "string" && own.toLowerCase().includes("not found")) {
      throw new LinearError("not_found", text);
    }
    if (codes.includes("RATELIMITED")) {
      throw new LinearError("other", "Linear is limiting requests from this key. Try again in a minute.");
    }
    throw new LinearError("other", `Linear: ${text}`);
  }
  const data = at(doc, "/data");
  if (data !== void 0 && data !== null && status >= 200 && status <= 299) return data;
  throw new LinearError("other", `Linear answered HTTP ${status} with no data.`);
}
function hostFailure(e) {
  const code = typeof e === "object" && e !== null && "code" in e ? String(e.code) : "";
  const message = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  if (code === "NeedsUserInput") return new LinearError("not_connected", "Linear isn't connected on this device.");
  if (code === "DeadlineExceeded") return new LinearError("network", "Couldn't reach Linear: the request timed out.");
  if (code === "Unavailable") return new LinearError("network", `Couldn't reach Linear: ${message || "the connection failed"}.`);
  return new LinearError("other", `Couldn't reach Linear: ${message}`);
}
var IDENT = /^[A-Za-z][A-Za-z0-9]*-\d+$/;
function asIdentifier(query) {
  const text = query.trim().replace(/^#+/, "");
  return IDENT.test(text) ? text.toUpperCase() : null;
}
function identifierOf(uri) {
  if (uri.startsWith("linear:")) {
    const id = uri.slice("linear:".length);
    return IDENT.test(id) ? id.toUpperCase() : null;
  }
  const m = /^https:\/\/linear\.app\/[^/?#]+\/issue\/([A-Za-z][A-Za-z0-9]*-\d+)(?:[/?#].*)?$/i.exec(uri);
  return m ? m[1].toUpperCase() : null;
}
function daysIn(year, month) {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}
function parseTimestampMs(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$/.exec(
    text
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
    offset = (m[9] === "-" ? -1 : 1) * (oh * 60 + om) * 6e4;
  }
  const value = Date.UTC(year, month - 1, dayOf, hour, minute, second, ms) - offset;
  return Number.isFinite(value) && value >= 0 ? value : null;
}
function kindOf(type) {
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
var str = (v) => typeof v === "string";
function parseIssue(node) {
  if (node === null || typeof node !== "object") return null;
  const n = node;
  if (!str(n.identifier) || !str(n.title) || !str(n.url) || !str(n.updatedAt)) return null;
  const issue = { identifier: n.identifier, title: n.title, url: n.url, updatedAt: n.updatedAt, labels: [], comments: [] };
  if (n.state !== void 0 && n.state !== null) {
    const s = n.state;
    if (typeof s !== "object" || !str(s.type) || !str(s.name)) return null;
    issue.state = { type: s.type, name: s.name };
  }
  const labels = at(n, "/labels/nodes");
  if (labels !== void 0 && labels !== null) {
    if (!Array.isArray(labels)) return null;
    for (const l of labels) {
      const name = at(l, "/name");
      if (!str(name)) return null;
      issue.labels.push(name);
    }
  }
  const assignee = at(n, "/assignee/id");
  if (assignee !== void 0 && assignee !== null) {
    if (!str(assignee)) return null;
    issue.assigneeId = assignee;
  }
  for (const field of ["description", "branchName"]) {
    const v = n[field];
    if (v === void 0 || v === null) continue;
    if (!str(v)) return null;
    issue[field] = v;
  }
  const comments = at(n, "/comments/nodes");
  if (comments !== void 0 && comments !== null) {
    if (!Array.isArray(comments)) return null;
    for (const c of comments) {
      const body = at(c, "/body");
      const createdAt = at(c, "/createdAt");
      if (!str(body) || !str(createdAt)) return null;
      const names = ["/user/name", "/externalUser/name", "/botActor/name"].map((p) => at(c, p));
      const author = names.find((v) => str(v) && v !== "");
      issue.comments.push({ body, createdAt, author });
    }
  }
  return issue;
}
function issues(list) {
  return Array.isArray(list) ? list.map(parseIssue).filter((i) => i !== null) : [];
}
function toItem(issue, viewer, now) {
  const kind = kindOf(issue.state?.type);
  const label = cut(issue.state?.name ?? "", 64);
  const item = {
    uri: `linear:${issue.identifier}`,
    revision: cut(issue.updatedAt, 128),
    title: cut(issue.title, 200) || issue.identifier,
    key: issue.identifier,
    state: label ? { kind, label } : { kind },
    url: issue.url,
    contentType: CONTENT_TYPE,
    data: { schemaVersion: 1, key: issue.identifier, title: issue.title, url: issue.url, fetchedAtMs: now }
  };
  if (issue.state?.name) item.subtitle = cut(issue.state.name, 200);
  const updated = parseTimestampMs(issue.updatedAt);
  if (updated !== null) item.updatedAtMs = updated;
  if (issue.branchName) item.branch = cut(issue.branchName, 200);
  return { item, mine: viewer !== null && issue.assigneeId === viewer.id, open: kind !== "completed" && kind !== "canceled", updated: updated ?? 0 };
}
function order(list, named) {
  let pinned = [];
  let rest = list;
  if (named && list.length && list[0].item.key === named) {
    pinned = [list[0]];
    rest = list.slice(1);
  }
  const sorted = [...rest].sort((a, b) => Number(b.open) - Number(a.open) || b.updated - a.updated);
  return [...pinned, ...sorted.filter((r) => r.mine), ...sorted.filter((r) => !r.mine)];
}
function promptTextOf(issue) {
  return issueText(
    issue.identifier,
    issue.title,
    issue.url,
    issue.description,
    issue.comments.map((c) => ({ author: c.author ?? "Linear", createdAtMs: parseTimestampMs(c.createdAt) ?? 0, body: c.body }))
  );
}
function createLinearClient(transport, now = Date.now) {
  let owner = null;
  async function request(query, variables) {
    let reply;
    try {
      reply = await transport({ query, variables });
    } catch (e) {
      throw hostFailure(e);
    }
    return readReply(reply.status, reply.body);
  }
  function viewer() {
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
  async function search(query, limit) {
    const who = await viewer();
    const n = Math.min(MAX_LIMIT, Math.max(1, Math.floor(limit ?? DEFAULT_LIMIT)));
    const q = query.trim();
    const at_ = now();
    let found;
    let named = null;
    if (!q) {
      found = issues(at(await request(QUERIES.mine, { n }), "/viewer/assignedIssues/nodes"));
    } else {
      named = asIdentifier(q);
      const [listed, one] = await Promise.all([
        request(QUERIES.search, { term: q, n }),
        named ? request(QUERIES.one, { id: named }).catch((e) => {
          if (e instanceof LinearError && e.code === "not_found") return null;
          throw e;
        }) : Promise.resolve(null)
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
    const items = order(found.map((i) => toItem(i, who, at_)), named).slice(0, n).map((r) => r.item);
    return { items, label: "Linear" };
  }
  async function full(uri) {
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
    async resolve(uri) {
      const issue = await full(uri);
      return toItem(issue, await viewer(), now()).item;
    },
    async promptText(uri) {
      return promptTextOf(await full(uri));
    },
    forget() {
      owner = null;
    }
  };
}

// ../../src/plugin_assets/bundled/kestrafin.linear/src/client.ts
var OWNER_TTL_MS = 6e4;
function pluginError(ctx, e) {
  if (!(e instanceof LinearError)) return e;
  const code = e.code === "not_connected" || e.code === "unauthorized" ? "NeedsUserInput" : e.code === "not_found" ? "NotFound" : "Unavailable";
  return ctx.errors.create(code, e.message);
}
function activate(ctx, now = Date.now) {
  const client = createLinearClient(async (json) => {
    const reply = await ctx.host.call("connections.request", {
      connection: CONNECTION,
      method: "POST",
      path: "/graphql",
      headers: { "content-type": "application/json" },
      json
    });
    return { status: reply.status, body: reply.body ?? null };
  });
  let lastReset = now();
  const run = async (work) => {
    if (now() - lastReset > OWNER_TTL_MS) {
      client.forget();
      lastReset = now();
    }
    try {
      return await work();
    } catch (e) {
      if (e instanceof LinearError && (e.code === "unauthorized" || e.code === "not_connected")) client.forget();
      throw pluginError(ctx, e);
    }
  };
  ctx.subscriptions.push(
    ctx.contextItems.register("kestrafin.linear.issues", {
      search: (query, page = {}) => run(() => client.search(query, page.limit)),
      resolve: (uri) => run(() => client.resolve(uri)),
      toPromptParts: (item, budget) => run(async () => [{ type: "text", text: cut(await client.promptText(item.uri), budget.maxChars) }])
    })
  );
}
var client_default = { activate };
export {
  OWNER_TTL_MS,
  activate,
  client_default as default,
  pluginError
};
