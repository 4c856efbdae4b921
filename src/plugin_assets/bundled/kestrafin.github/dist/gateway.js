// ../../src/plugin_assets/bundled/kestrafin.github/src/snapshot.ts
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

// ../../src/plugin_assets/bundled/kestrafin.github/src/gateway.ts
var WEB_HOST = "github.com";
var CONTENT_TYPE = "application/vnd.kestrafin.github-issue+json";
var RUN_LIMIT_MS = 2e4;
var LOGIN_TTL_MS = 3e4;
var LIST_TTL_MS = 6e4;
var DEFAULT_LIMIT = 20;
var MAX_LIMIT = 50;
var MAX_REPOS = 10;
var MAX_FOLDERS = 64;
var FOLDER_LIMIT = 500;
var LIST_FIELDS = "number,title,state,labels,updatedAt,url,assignees";
var FULL_FIELDS = "number,title,body,url,state,labels,updatedAt,assignees,comments";
var MISSING_TEXT = "GitHub issues need gh on this machine. Install the GitHub CLI and run `gh auth login`.";
var SIGNED_OUT_TEXT = "gh isn't signed in on this machine. Run `gh auth login` in a terminal there.";
var GhError = class extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
};
function errorCode(e) {
  return typeof e === "object" && e !== null && "code" in e ? String(e.code) : void 0;
}
async function runProgram(host, program, args, cwd, signal) {
  let reply;
  try {
    reply = await host.process.run({ program, args, cwd, timeoutMs: RUN_LIMIT_MS, signal });
  } catch (e) {
    if (errorCode(e) === "NotFound") return "missing";
    throw new GhError("Unavailable", e instanceof Error ? e.message : String(e));
  }
  if (reply.timedOut) {
    throw new GhError(
      "Unavailable",
      `${program} didn't answer within ${RUN_LIMIT_MS / 1e3} s; check this machine's connection to GitHub.`
    );
  }
  if (reply.truncated) throw new GhError("Unavailable", `${program} output exceeded the size limit`);
  return reply;
}
function isAuthFailure(stderr) {
  const s = stderr.toLowerCase();
  return ["gh auth login", "not logged in", "bad credentials", "http 401", "authentication required"].some(
    (t) => s.includes(t)
  );
}
function firstLine(stderr) {
  for (const line of stderr.split(/\r?\n/)) {
    const t = line.trim();
    if (t) return t;
  }
  return "no error output";
}
function ghFailure(stderr) {
  if (isAuthFailure(stderr)) return new GhError("NeedsUserInput", SIGNED_OUT_TEXT);
  return new GhError("Unavailable", `gh failed: ${firstLine(stderr)}`);
}
function unreadable(reason) {
  return `gh answered something this gateway can't read: ${reason}`;
}
function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new GhError("Unavailable", unreadable(e instanceof Error ? e.message : String(e)));
  }
}
function githubRepo(url) {
  const text = url.trim();
  let host;
  let path;
  const sep = text.indexOf("://");
  if (sep >= 0) {
    const scheme = text.slice(0, sep).toLowerCase();
    if (!["https", "http", "ssh", "git", "git+ssh"].includes(scheme)) return null;
    const rest = text.slice(sep + 3);
    const slash = rest.indexOf("/");
    const authority = slash >= 0 ? rest.slice(0, slash) : rest;
    path = slash >= 0 ? rest.slice(slash + 1) : "";
    host = authority.slice(authority.lastIndexOf("@") + 1);
    const colon = host.indexOf(":");
    if (colon >= 0) host = host.slice(0, colon);
  } else {
    if (text.startsWith("/") || text.startsWith(".") || text.startsWith("~")) return null;
    const colon = text.indexOf(":");
    if (colon < 0) return null;
    host = text.slice(0, colon);
    host = host.slice(host.lastIndexOf("@") + 1);
    path = text.slice(colon + 1);
  }
  if (host.trim().toLowerCase() !== WEB_HOST) return null;
  path = path.replace(/^\/+/, "").replace(/\/+$/, "");
  if (path.endsWith(".git")) path = path.slice(0, -4);
  const segments = path.split("/");
  if (segments.length !== 2 || segments.some((s) => !s)) return null;
  return segments.join("/");
}
async function folderRepo(host, folder, signal) {
  const found = await folderRemote(host, folder, signal);
  return found.inside ? found.repo : null;
}
async function folderRemote(host, folder, signal) {
  const inside = await runProgram(host, "git", ["rev-parse", "--is-inside-work-tree"], folder, signal);
  if (inside === "missing") throw new GhError("Unavailable", "git isn't installed on this machine.");
  if (inside.code !== 0) return { inside: false, repo: null };
  const remotes = await runProgram(host, "git", ["config", "--get-regexp", "^remote\\..*\\.url$"], folder, signal);
  if (remotes === "missing") throw new GhError("Unavailable", "git isn't installed on this machine.");
  if (remotes.code !== 0) return { inside: true, repo: null };
  return { inside: true, repo: pickRemote(remotes.stdout) };
}
function pickRemote(output) {
  let first = null;
  for (const line of output.split(/\r?\n/)) {
    const m = /^remote\.(.+)\.url\s+(.*)$/.exec(line.trim());
    if (!m) continue;
    const repo = githubRepo(m[2]);
    if (!repo) continue;
    if (m[1] === "origin") return repo;
    first ??= repo;
  }
  return first;
}
function updateMs(text) {
  if (!text) return void 0;
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2})$/.exec(text);
  if (!m) return void 0;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return void 0;
  let ms = Date.UTC(y, mo - 1, d, h, mi, s);
  if (m[8] !== "Z") {
    const sign = m[8][0] === "-" ? -1 : 1;
    ms -= sign * (Number(m[8].slice(1, 3)) * 60 + Number(m[8].slice(4, 6))) * 6e4;
  }
  if (Number.isNaN(ms) || ms < 0) return void 0;
  return Math.floor(ms / 1e3) * 1e3;
}
function toItem(repo, issue, multi, now) {
  const key = multi ? `${repo}#${issue.number}` : `#${issue.number}`;
  const open = issue.state.toLowerCase() === "open";
  const labels = (issue.labels ?? []).map((l) => l.name);
  const subtitle = cut(open ? labels.join(", ") : "closed", 200);
  const item = {
    uri: `github:${repo}#${issue.number}`,
    title: cut(issue.title, 200) || key,
    key,
    state: open ? { kind: "open", label: "open" } : { kind: "closed", label: "closed" },
    url: issue.url,
    contentType: CONTENT_TYPE,
    data: {
      schemaVersion: 1,
      repo,
      number: issue.number,
      key,
      title: issue.title,
      url: issue.url,
      state: open ? "open" : "closed",
      labels,
      fetchedAtMs: now
    }
  };
  if (issue.updatedAt) item.revision = cut(issue.updatedAt, 128);
  if (subtitle) item.subtitle = subtitle;
  const updated = updateMs(issue.updatedAt);
  if (updated !== void 0) item.updatedAtMs = updated;
  return item;
}
function mineOf(issue, login) {
  return (issue.assignees ?? []).some((a) => a.login.toLowerCase() === login.toLowerCase());
}
function queryNumber(query) {
  const m = /^#?(\d+)$/.exec(query);
  return m ? Number(m[1]) : null;
}
function listArgs(repo, mine, query, limit) {
  const args = ["issue", "list", "-R", repo, "--json", LIST_FIELDS, "--limit", String(limit)];
  if (mine) args.push("--assignee", "@me");
  const n = queryNumber(query);
  if (!query) args.push("--state", "open");
  else args.push("--search", n !== null ? String(n) : query, "--state", mine ? "open" : "all");
  return args;
}
function sortRanked(list, named) {
  return [...list].sort(
    (a, b) => Number(b.number === named) - Number(a.number === named) || Number(b.mine) - Number(a.mine) || Number(b.open) - Number(a.open) || b.updated - a.updated
  );
}
function scopeLabel(repos) {
  if (repos.length <= 1) return repos[0] ?? "";
  return `${repos[0]} +${repos.length - 1}`;
}
function createGithub(host, now = Date.now) {
  let login = null;
  const lists = /* @__PURE__ */ new Map();
  async function gh(args, signal) {
    const reply = await runProgram(host, "gh", args, void 0, signal);
    if (reply === "missing") throw new GhError("NeedsUserInput", MISSING_TEXT);
    return reply;
  }
  async function loginState(recheck = false, signal) {
    if (recheck) login = null;
    if (login && now() - login.at < LOGIN_TTL_MS) return { kind: "ready", login: login.value };
    const user = await runProgram(host, "gh", ["api", "user"], void 0, signal);
    if (user === "missing") return { kind: "missing" };
    if (user.code === 0) {
      let value;
      try {
        value = JSON.parse(user.stdout);
      } catch (e) {
        return { kind: "signed_out", reason: unreadable(e instanceof Error ? e.message : String(e)) };
      }
      const name = value?.login;
      if (typeof name !== "string") return { kind: "signed_out", reason: unreadable("missing field `login`") };
      login = { value: name, at: now() };
      return { kind: "ready", login: name };
    }
    if (isAuthFailure(user.stderr)) return { kind: "signed_out", reason: SIGNED_OUT_TEXT };
    const status = await runProgram(
      host,
      "gh",
      ["auth", "status", "--json", "hosts", "--hostname", WEB_HOST],
      void 0,
      signal
    );
    if (status !== "missing" && status.code === 0) {
      try {
        const accounts = JSON.parse(status.stdout).hosts?.[WEB_HOST];
        if (Array.isArray(accounts)) {
          const active = accounts.find((a) => a?.active === true && typeof a?.login === "string" && a.login);
          if (active) {
            login = { value: active.login, at: now() };
            return { kind: "ready", login: active.login };
          }
        }
      } catch {
      }
    }
    return { kind: "signed_out", reason: `gh failed: ${firstLine(user.stderr)}` };
  }
  async function requireLogin(signal) {
    const state = await loginState(false, signal);
    if (state.kind === "missing") throw new GhError("NeedsUserInput", MISSING_TEXT);
    if (state.kind === "signed_out") throw new GhError("NeedsUserInput", state.reason);
    return state.login;
  }
  async function view(repo, number, fields, signal) {
    const reply = await gh(["issue", "view", String(number), "-R", repo, "--json", fields], signal);
    if (reply.code !== 0) {
      if (reply.stderr.toLowerCase().includes("could not resolve to an issue")) {
        throw new GhError("NotFound", `Issue #${number} wasn't found in ${repo}.`);
      }
      throw ghFailure(reply.stderr);
    }
    const issue = parseJson(reply.stdout);
    if (typeof issue?.url === "string" && issue.url.includes("/pull/")) {
      throw new GhError("NotFound", `#${number} in ${repo} is a pull request, not an issue.`);
    }
    return issue;
  }
  async function listRepo(repo, mine, query, limit, signal) {
    const key = JSON.stringify([repo, mine, query, limit]);
    const cached = lists.get(key);
    if (cached && now() - cached.at < LIST_TTL_MS) return cached.issues;
    const n = queryNumber(query);
    const [reply, named] = await Promise.all([
      gh(listArgs(repo, mine, query, limit), signal),
      n !== null ? view(repo, n, LIST_FIELDS, signal).catch(() => null) : Promise.resolve(null)
    ]);
    if (reply.code !== 0) throw ghFailure(reply.stderr);
    let issues = parseJson(reply.stdout);
    if (!Array.isArray(issues)) throw new GhError("Unavailable", unreadable("expected an array"));
    if (named) issues = [named, ...issues.filter((i) => i.number !== named.number)];
    for (const [k, v] of lists) if (now() - v.at >= LIST_TTL_MS) lists.delete(k);
    lists.set(key, { at: now(), issues });
    return issues;
  }
  return { loginState, requireLogin, view, listRepo, gh };
}
async function scopeRepos(host, scope, call) {
  if (!scope?.workspaceId && !scope?.sessionId) return [];
  if (call.folder) {
    const own = await folderRemote(host, call.folder, call.signal);
    if (own.inside) return own.repo ? [own.repo] : [];
  }
  if (!scope.workspaceId) return [];
  const root = `workspace://local/${encodeURIComponent(scope.workspaceId)}/`;
  const listing = await host.resources.list(root, { limit: FOLDER_LIMIT });
  const dirs = listing.entries.filter((e) => e.kind === "directory").map((e) => e.uri).filter((uri) => {
    const last = uri.replace(/\/+$/, "").split("/").pop() ?? "";
    return !last.startsWith(".");
  }).sort().slice(0, MAX_FOLDERS);
  const repos = await Promise.all(
    dirs.map(async (uri) => {
      try {
        const dir = uri.endsWith("/") ? uri : `${uri}/`;
        await host.resources.stat(`${dir}.git`);
        return await folderRepo(host, uri, call.signal);
      } catch {
        return null;
      }
    })
  );
  const seen = /* @__PURE__ */ new Set();
  const out = [];
  for (const repo of repos) {
    if (!repo || seen.has(repo.toLowerCase())) continue;
    seen.add(repo.toLowerCase());
    out.push(repo);
    if (out.length === MAX_REPOS) break;
  }
  return out;
}
var ISSUE_URI = /^github:([A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+)#(\d+)$/;
var ISSUE_PAGE = /^https:\/\/github\.com\/([A-Za-z0-9_.-]+)\/([A-Za-z0-9_.-]+)\/issues\/(\d+)(?:[/?#].*)?$/;
function parseIssueUri(uri) {
  let m = ISSUE_URI.exec(uri);
  if (m) return { repo: m[1], number: Number(m[2]) };
  m = ISSUE_PAGE.exec(uri);
  if (m) return { repo: `${m[1]}/${m[2]}`, number: Number(m[3]) };
  return null;
}
function promptText(item, issue) {
  const key = item.key || `#${issue.number}`;
  const comments = (issue.comments ?? []).map((c) => ({
    author: c.author?.login ?? "",
    createdAtMs: Date.parse(c.createdAt ?? "") || 0,
    body: c.body ?? ""
  }));
  return issueText(key, issue.title, issue.url, issue.body, comments);
}
function toPluginError(host, e) {
  if (e instanceof GhError) return host.errors.create(e.code, e.message);
  return e;
}
function activate(context) {
  const github = createGithub(context);
  const guard = async (work) => {
    try {
      return await work();
    } catch (e) {
      throw toPluginError(context, e);
    }
  };
  const search = (query, page = {}, call = {}) => guard(async () => {
    const repos = await scopeRepos(context, page.scope, call);
    if (!repos.length) return { items: [] };
    const login = await github.requireLogin(call.signal);
    const q = query.trim();
    const limit = Math.min(MAX_LIMIT, Math.max(1, Math.floor(page.limit ?? DEFAULT_LIMIT) || DEFAULT_LIMIT));
    const mine = q === "";
    const multi = repos.length > 1;
    const now = Date.now();
    const results = await Promise.allSettled(repos.map((r) => github.listRepo(r, mine, q, limit, call.signal)));
    const ranked = [];
    let failure = null;
    results.forEach((result, i) => {
      if (result.status === "rejected") {
        failure ??= result.reason;
        return;
      }
      for (const issue of result.value) {
        ranked.push({
          item: toItem(repos[i], issue, multi, now),
          number: issue.number,
          mine: mineOf(issue, login),
          open: issue.state.toLowerCase() === "open",
          updated: updateMs(issue.updatedAt) ?? 0
        });
      }
    });
    if (!ranked.length && failure) throw failure;
    const items = sortRanked(ranked, queryNumber(q)).slice(0, limit).map((r) => r.item);
    return { items, label: scopeLabel(repos) };
  });
  const read = async (uri, fields, signal) => {
    const named = parseIssueUri(uri);
    if (!named) throw new GhError("NotFound", `${uri} isn't a GitHub issue.`);
    await github.requireLogin(signal);
    return { named, issue: await github.view(named.repo, named.number, fields, signal) };
  };
  const provider = {
    search,
    resolve: (uri, call = {}) => guard(async () => {
      const { named, issue } = await read(uri, LIST_FIELDS, call.signal);
      return toItem(named.repo, issue, false, Date.now());
    }),
    toPromptParts: (item, budget, call = {}) => guard(async () => {
      const { issue } = await read(item.uri, FULL_FIELDS, call.signal);
      return [{ type: "text", text: cut(promptText(item, issue), budget.maxChars) }];
    })
  };
  context.subscriptions.push(context.contextItems.register("kestrafin.github.issues", provider));
  context.subscriptions.push(
    context.commands.register(
      "kestrafin.github.status",
      (args) => guard(async () => {
        const state = await github.loginState(args?.recheck === true);
        if (state.kind === "missing") return { cli: "missing", login: null, detail: MISSING_TEXT };
        if (state.kind === "signed_out") return { cli: "signed_out", login: null, detail: state.reason };
        return { cli: "ready", login: state.login, detail: null };
      })
    )
  );
}
export {
  CONTENT_TYPE,
  DEFAULT_LIMIT,
  FOLDER_LIMIT,
  FULL_FIELDS,
  GhError,
  LIST_FIELDS,
  LIST_TTL_MS,
  LOGIN_TTL_MS,
  MAX_FOLDERS,
  MAX_LIMIT,
  MAX_REPOS,
  MISSING_TEXT,
  RUN_LIMIT_MS,
  SIGNED_OUT_TEXT,
  WEB_HOST,
  activate,
  createGithub,
  firstLine,
  folderRemote,
  folderRepo,
  ghFailure,
  githubRepo,
  isAuthFailure,
  listArgs,
  parseIssueUri,
  parseJson,
  pickRemote,
  promptText,
  queryNumber,
  runProgram,
  scopeLabel,
  scopeRepos,
  sortRanked,
  toItem,
  unreadable,
  updateMs
};
