import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  LinearError,
  QUERIES,
  asIdentifier,
  createLinearClient,
  hostFailure,
  identifierOf,
  kindOf,
  parseTimestampMs,
  readReply,
} from "../../bundled/kestrafin.linear/src/linearClient";

const fails = (fn: () => unknown, code: string, message: string) =>
  assert.throws(fn, (e: unknown) => e instanceof LinearError && e.code === code && e.message === message);

describe("readReply", () => {
  it("answers the data of a 2xx reply without errors", () => {
    assert.deepEqual(readReply(200, '{"data":{"a":1}}'), { a: 1 });
  });
  it("maps failures", () => {
    const rejected = "Linear rejected this key. Check it and paste it again.";
    fails(() => readReply(401, '{"data":{"a":1}}'), "unauthorized", rejected);
    fails(() => readReply(401, null), "unauthorized", rejected);
    fails(() => readReply(200, '{"errors":[{"message":"x","extensions":{"code":"AUTHENTICATION_ERROR"}}]}'), "unauthorized", rejected);
    fails(
      () => readReply(200, '{"errors":[{"message":"Entity not found: Issue","extensions":{"userPresentableMessage":"Could not find it"}}]}'),
      "not_found",
      "Could not find it",
    );
    fails(
      () => readReply(400, '{"errors":[{"message":"slow","extensions":{"code":"RATELIMITED"}}]}'),
      "other",
      "Linear is limiting requests from this key. Try again in a minute.",
    );
    fails(() => readReply(400, '{"errors":[{"message":"bad query"}]}'), "other", "Linear: bad query");
    fails(() => readReply(400, '{"errors":[{"message":7}]}'), "other", "Linear: Linear returned an error.");
    fails(() => readReply(200, "{}"), "other", "Linear answered HTTP 200 with no data.");
    fails(() => readReply(200, '{"data":null}'), "other", "Linear answered HTTP 200 with no data.");
    fails(() => readReply(502, "<html>"), "other", "Linear answered HTTP 502 with no data.");
  });
  it("maps host failures", () => {
    const c = (code: string, message = "") => hostFailure(Object.assign(new Error(message), { code }));
    assert.deepEqual([c("NeedsUserInput").code, c("NeedsUserInput").message], ["not_connected", "Linear isn't connected on this device."]);
    assert.equal(c("DeadlineExceeded").message, "Couldn't reach Linear: the request timed out.");
    assert.equal(c("Unavailable").message, "Couldn't reach Linear: the connection failed.");
    assert.equal(c("Unavailable", "reset").message, "Couldn't reach Linear: reset.");
    assert.equal(c("Internal", "boom").message, "Couldn't reach Linear: boom");
  });
});

describe("identifiers and times", () => {
  it("reads identifiers", () => {
    assert.equal(asIdentifier(" ##eng-88 "), "ENG-88");
    assert.equal(asIdentifier("e2e-1"), "E2E-1");
    assert.equal(asIdentifier("88-eng"), null);
    assert.equal(asIdentifier("eng 88"), null);
    assert.equal(identifierOf("linear:eng-1"), "ENG-1");
    assert.equal(identifierOf("HTTPS://LINEAR.APP/acme/issue/eng-1/title-words?x"), "ENG-1");
    assert.equal(identifierOf("https://linear.app/acme/project/eng-1"), null);
    assert.equal(identifierOf("https://other.example/acme/issue/ENG-1"), null);
  });
  it("parses RFC 3339 and its looser forms", () => {
    const base = Date.UTC(2024, 1, 29, 10, 30);
    const cases: [string, number | null][] = [
      ["2024-02-29T10:30:00Z", base],
      ["2024-02-29t10:30:00z", base],
      ["2024-02-29 10:30", base],
      ["2024-02-29T10:30:00.1239Z", base + 123],
      ["2024-02-29T12:30:00+02", base],
      ["2024-02-29T12:30:00+0200", base],
      ["2024-02-29T08:00:00-02:30", base],
      ["2023-02-29T10:30:00Z", null],
      ["2024-13-01T10:30:00Z", null],
      ["2024-02-29T24:00:00Z", null],
      ["2024-02-29T10:30:00+24:00", null],
      ["1969-12-31T23:59:59Z", null],
      ["yesterday", null],
    ];
    for (const [text, ms] of cases) assert.equal(parseTimestampMs(text), ms, text);
  });
  it("maps state kinds", () => {
    assert.deepEqual(["duplicate", "canceled", "started", "weird", undefined].map(kindOf), [
      "canceled",
      "canceled",
      "started",
      "unstarted",
      "unstarted",
    ]);
  });
});

type Req = { query: string; variables: Record<string, unknown> };
function node(id: string, over: Record<string, unknown> = {}) {
  return { identifier: id, title: `T ${id}`, url: `https://linear.app/a/issue/${id}`, updatedAt: "2024-01-01T00:00:00Z", ...over };
}

describe("search", () => {
  const viewer = { data: { viewer: { id: "me", name: "Ada", organization: { name: "Acme" } } } };
  function client(answer: (r: Req) => { status: number; body: string }) {
    const requests: Req[] = [];
    return {
      requests,
      client: createLinearClient(async (r) => {
        requests.push(r);
        if (r.query === QUERIES.viewer) return { status: 200, body: JSON.stringify(viewer) };
        return answer(r);
      }),
    };
  }
  it("pins the named issue, then open and recent first, then the user's own ahead", async () => {
    const { client: c } = client((r) => {
      if (r.query === QUERIES.one) return { status: 200, body: JSON.stringify({ data: { issue: node("ENG-88") } }) };
      return {
        status: 200,
        body: JSON.stringify({
          data: {
            searchIssues: {
              nodes: [
                node("ENG-1", { updatedAt: "2024-03-01T00:00:00Z", state: { type: "completed", name: "Done" } }),
                node("ENG-2", { updatedAt: "2024-02-01T00:00:00Z" }),
                node("ENG-3", { updatedAt: "2024-01-01T00:00:00Z", assignee: { id: "me" } }),
                node("ENG-88"),
                { identifier: "BAD" },
              ],
            },
          },
        }),
      };
    });
    const found = await c.search("eng-88");
    assert.deepEqual(
      found.items.map((i) => i.key),
      ["ENG-88", "ENG-3", "ENG-2", "ENG-1"],
    );
    assert.equal(found.label, "Linear");
  });
  it("answers the search alone when the named issue is not found", async () => {
    const { client: c } = client((r) =>
      r.query === QUERIES.one
        ? { status: 200, body: '{"errors":[{"message":"Entity not found"}]}' }
        : { status: 200, body: JSON.stringify({ data: { searchIssues: { nodes: [node("ENG-2")] } } }) },
    );
    assert.deepEqual(
      (await c.search("ENG-88")).items.map((i) => i.key),
      ["ENG-2"],
    );
  });
  it("clamps the limit and lists the user's open issues for an empty query", async () => {
    const { client: c, requests } = client(() => ({
      status: 200,
      body: JSON.stringify({ data: { viewer: { assignedIssues: { nodes: [node("ENG-5", { state: { type: "duplicate", name: "Dup" } })] } } } }),
    }));
    const found = await c.search("  ", 0);
    assert.equal(requests[1].query, QUERIES.mine);
    assert.deepEqual(requests[1].variables, { n: 1 });
    assert.deepEqual(found.items[0].state, { kind: "canceled", label: "Dup" });
    await c.search("", 1000);
    assert.deepEqual(requests[2].variables, { n: 250 });
  });
  it("shares one viewer request and forgets a failed one", async () => {
    let calls = 0;
    const c = createLinearClient(async () => {
      calls += 1;
      return calls === 1 ? { status: 200, body: '{"data":{}}' } : { status: 200, body: JSON.stringify(viewer) };
    });
    await assert.rejects(c.viewer(), { message: "Linear answered no viewer." });
    const [a, b] = await Promise.all([c.viewer(), c.viewer()]);
    assert.deepEqual(a, { id: "me", name: "Ada", organization: "Acme" });
    assert.equal(a, b);
    assert.equal(calls, 2);
  });
  it("refuses URIs that name no issue and issues that are not there", async () => {
    const { client: c } = client(() => ({ status: 200, body: '{"data":{"issue":null}}' }));
    await assert.rejects(c.resolve("linear:nope"), { message: "linear:nope isn't a Linear issue." });
    await assert.rejects(c.promptText("linear:ENG-4"), { message: "ENG-4 isn't in your Linear workspace." });
  });
});
