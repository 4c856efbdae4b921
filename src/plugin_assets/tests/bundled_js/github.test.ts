import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  type Host,
  MISSING_TEXT,
  SIGNED_OUT_TEXT,
  createGithub,
  firstLine,
  ghFailure,
  githubRepo,
  listArgs,
  parseIssueUri,
  pickRemote,
  promptText,
  runProgram,
  updateMs,
} from "../../bundled/kestrafin.github/src/gateway";
import { CUT_NOTE } from "../../bundled/kestrafin.github/src/snapshot";

type Run = Awaited<ReturnType<Host["process"]["run"]>>;
function fakeHost(answer: (program: string, args: string[]) => Run | Error): Host & { runs: string[][] } {
  const runs: string[][] = [];
  return {
    runs,
    process: {
      async run({ program, args }) {
        runs.push([program, ...args]);
        const a = answer(program, args);
        if (a instanceof Error) throw a;
        return a;
      },
    },
    resources: { list: async () => ({ entries: [] }), stat: async () => ({}) },
    errors: { create: (code, message) => Object.assign(new Error(message), { code }) },
  };
}
const ok = (stdout: string): Run => ({ code: 0, stdout, stderr: "" });
const fail = (stderr: string): Run => ({ code: 1, stdout: "", stderr });

describe("remote URLs", () => {
  const cases: [string, string | null][] = [
    ["git@github.com:octo/hello.git", "octo/hello"],
    ["ssh://git@github.com:22/octo/hello.git", "octo/hello"],
    ["https://github.com/octo/hello/", "octo/hello"],
    ["  HTTPS://user:pw@GitHub.com/octo/hello.git  ", "octo/hello"],
    ["git+ssh://git@github.com/octo/hello", "octo/hello"],
    ["git@gitlab.example:octo/hello.git", null],
    ["https://gitlab.example/octo/hello", null],
    ["ftp://github.com/octo/hello", null],
    ["/home/me/hello", null],
    ["./hello", null],
    ["~/hello", null],
    ["https://github.com/octo", null],
    ["https://github.com/octo/hello/tree", null],
    ["github.com/octo/hello", null],
  ];
  for (const [url, repo] of cases) it(url, () => assert.equal(githubRepo(url), repo));

  it("prefers origin, else the first GitHub remote in output order", () => {
    const out = "remote.up.url https://gitlab.example/a/b\nremote.fork.url git@github.com:me/x.git\nremote.origin.url https://github.com/octo/y\n";
    assert.equal(pickRemote(out), "octo/y");
    assert.equal(pickRemote("remote.fork.url git@github.com:me/x.git\nremote.origin.url https://gitlab.example/a/b\n"), "me/x");
    assert.equal(pickRemote(""), null);
  });
});

describe("gh failures", () => {
  for (const stderr of ["To get started with GitHub CLI, please run:  gh auth login", "HTTP 401: Bad credentials", "You are not logged in"]) {
    it(`signed out: ${stderr}`, () => {
      const e = ghFailure(stderr);
      assert.equal(e.code, "NeedsUserInput");
      assert.equal(e.message, SIGNED_OUT_TEXT);
    });
  }
  it("names the first non-empty line", () => {
    assert.equal(ghFailure("\n  \n  HTTP 502: bad gateway \nmore").message, "gh failed: HTTP 502: bad gateway");
    assert.equal(firstLine("  \n"), "no error output");
  });
  it("reports time-outs, cut output and a missing program", async () => {
    const timed = fakeHost(() => ({ code: -1, stdout: "", stderr: "", timedOut: true }));
    await assert.rejects(runProgram(timed, "gh", []), {
      message: "gh didn't answer within 20 s; check this machine's connection to GitHub.",
    });
    const cut = fakeHost(() => ({ code: 0, stdout: "", stderr: "", truncated: true }));
    await assert.rejects(runProgram(cut, "git", []), { message: "git output exceeded the size limit" });
    const missing = fakeHost(() => Object.assign(new Error("no gh"), { code: "NotFound" }));
    assert.equal(await runProgram(missing, "gh", []), "missing");
  });
});

describe("login", () => {
  it("is missing without gh, and remembered only after a success", async () => {
    const gone = createGithub(fakeHost(() => Object.assign(new Error("x"), { code: "NotFound" })));
    assert.deepEqual(await gone.loginState(), { kind: "missing" });
    await assert.rejects(gone.requireLogin(), { message: MISSING_TEXT });

    let t = 0;
    const host = fakeHost(() => ok('{"login":"octo"}'));
    const gh = createGithub(host, () => t);
    assert.deepEqual(await gh.loginState(), { kind: "ready", login: "octo" });
    t = 29_999;
    await gh.loginState();
    assert.equal(host.runs.length, 1);
    t = 30_000;
    await gh.loginState();
    assert.equal(host.runs.length, 2);
    await gh.loginState(true);
    assert.equal(host.runs.length, 3);
  });
  it("reads a missing login field as signed out", async () => {
    const gh = createGithub(fakeHost(() => ok("{}")));
    assert.deepEqual(await gh.loginState(), {
      kind: "signed_out",
      reason: "gh answered something this gateway can't read: missing field `login`",
    });
  });
  it("falls back to the stored account when GitHub cannot be reached", async () => {
    const status = { hosts: { "github.com": [{ login: "old", active: false }, { login: "octo", active: true }] } };
    const host = fakeHost((_p, args) => (args[0] === "api" ? fail("error connecting to api.github.com") : ok(JSON.stringify(status))));
    assert.deepEqual(await createGithub(host).loginState(), { kind: "ready", login: "octo" });
    assert.deepEqual(host.runs[1], ["gh", "auth", "status", "--json", "hosts", "--hostname", "github.com"]);
    const none = fakeHost((_p, args) => (args[0] === "api" ? fail("error connecting") : ok('{"hosts":{}}')));
    assert.deepEqual(await createGithub(none).loginState(), { kind: "signed_out", reason: "gh failed: error connecting" });
  });
});

describe("lists and issues", () => {
  it("builds the gh list arguments", () => {
    const head = ["issue", "list", "-R", "o/r", "--json", "number,title,state,labels,updatedAt,url,assignees", "--limit", "20"];
    assert.deepEqual(listArgs("o/r", true, "", 20), [...head, "--assignee", "@me", "--state", "open"]);
    assert.deepEqual(listArgs("o/r", false, "#12", 20), [...head, "--search", "12", "--state", "all"]);
    assert.deepEqual(listArgs("o/r", true, "crash", 20), [...head, "--assignee", "@me", "--search", "crash", "--state", "open"]);
  });
  it("puts the named issue first and drops its copy", async () => {
    const issue = (n: number) => ({ number: n, title: `t${n}`, state: "OPEN", url: `https://github.com/o/r/issues/${n}` });
    const host = fakeHost((_p, args) => (args[1] === "list" ? ok(JSON.stringify([issue(3), issue(12)])) : ok(JSON.stringify(issue(12)))));
    const list = await createGithub(host).listRepo("o/r", false, "#12", 20);
    assert.deepEqual(
      list.map((i) => i.number),
      [12, 3],
    );
  });
  it("refuses pull requests and unknown issues", async () => {
    const pr = fakeHost(() => ok('{"number":5,"title":"x","state":"OPEN","url":"https://github.com/o/r/pull/5"}'));
    await assert.rejects(createGithub(pr).view("o/r", 5, "number"), {
      code: "NotFound",
      message: "#5 in o/r is a pull request, not an issue.",
    });
    const none = fakeHost(() => fail("GraphQL: Could not resolve to an issue or pull request with the number of 9."));
    await assert.rejects(createGithub(none).view("o/r", 9, "number"), { message: "Issue #9 wasn't found in o/r." });
  });
  it("accepts the two URI forms only", () => {
    assert.deepEqual(parseIssueUri("github:o/r#4"), { repo: "o/r", number: 4 });
    assert.deepEqual(parseIssueUri("https://github.com/o.x/r-y/issues/4?x#y"), { repo: "o.x/r-y", number: 4 });
    assert.equal(parseIssueUri("https://github.com/o/r/pull/4"), null);
    assert.equal(parseIssueUri("https://github.com/o/r/issues/4x"), null);
  });
  it("reads update times to whole seconds", () => {
    assert.equal(updateMs("2024-05-01T10:00:00.999Z"), Date.UTC(2024, 4, 1, 10));
    assert.equal(updateMs("2024-05-01T12:00:00+02:00"), Date.UTC(2024, 4, 1, 10));
    assert.equal(updateMs("2024-05-01 10:00:00Z"), undefined);
    assert.equal(updateMs("1969-12-31T23:59:59Z"), undefined);
  });
  it("cuts a body of 8,193 characters at 8,192 with the note", () => {
    const text = promptText({ key: "#7" }, { number: 7, title: "T", state: "open", url: "u", body: "y".repeat(8193) });
    assert.equal(text, `Issue #7: T\nu\n\n${"y".repeat(8192)}\n\n${CUT_NOTE}`);
    const exact = promptText({}, { number: 7, title: "T", state: "open", url: "u", body: "y".repeat(8192) });
    assert.equal(exact, `Issue #7: T\nu\n\n${"y".repeat(8192)}`);
  });
});
