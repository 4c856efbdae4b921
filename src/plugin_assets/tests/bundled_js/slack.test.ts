import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  type Host,
  type Message,
  createSlack,
  dmText,
  parsePermalink,
  readSlack,
  readable,
  threadText,
  timeText,
  titleOf,
} from "../../bundled/kestrafin.slack/src/gateway";
import { APP_LINK } from "../../bundled/kestrafin.slack/src/SlackSettings";
import { excerpt, receivedText } from "../../bundled/kestrafin.slack/src/SlackChip";

describe("message links", () => {
  it("reads channel, timestamp and thread", () => {
    assert.deepEqual(parsePermalink(" https://Acme.slack.com/archives/c0123ab/p1712345678123456/?thread_ts=1712345600%2E000100&cid=C1#x "), {
      host: "acme.slack.com",
      team: "acme",
      enterprise: false,
      channel: "C0123AB",
      ts: "1712345678.123456",
      threadTs: "1712345600.000100",
    });
    const e = parsePermalink("https://big.enterprise.slack.com/archives/C1/p1712345678123456");
    assert.equal(e?.enterprise, true);
    assert.equal(e?.team, "big.enterprise");
    assert.equal(parsePermalink("https://acme.slack.com/archives/C1/p1712345678123456?thread_ts=abc")?.threadTs, undefined);
  });
  for (const bad of [
    "https://acme.slack.com/archives/C1/p171234567812345",
    "https://acme.slack.com/archives/C1/p17123456781234567",
    "http://acme.slack.com/archives/C1/p1712345678123456",
    "https://slack.com/archives/C1/p1712345678123456",
    "https://ac_me.slack.com/archives/C1/p1712345678123456",
    "https://acme.slack.com.evil.example/archives/C1/p1712345678123456",
    "https://acme.slack.com/messages/C1/p1712345678123456",
  ]) {
    it(`refuses ${bad}`, () => assert.equal(parsePermalink(bad), null));
  }
});

describe("markup", () => {
  const names = new Map([["U1", "Ada Lovelace"]]);
  it("rewrites mentions, channels, specials and links", () => {
    const cases: [string, string][] = [
      ["hi <@U1> and <@U2|@bob>", "hi @Ada Lovelace and @bob"],
      ["<@U9>", "@U9"],
      ["in <#C1|general> <#C2>", "in #general #C2"],
      ["<!here> <!subteam^S1|@team> <!channel>", "@here @team @channel"],
      ["<https://x.test/?a=1&amp;b=2>", "https://x.test/?a=1&b=2"],
      ["<https://x.test|docs>", "docs (https://x.test)"],
      ["<https://x.test|https://x.test>", "https://x.test"],
      ["<mailto:a@b.test|a@b.test>", "mailto:a@b.test"],
      ["a &lt;b&gt; &amp; <c", "a <b> & <c"],
    ];
    for (const [text, out] of cases) assert.equal(readable(text, names), out, text);
  });
});

describe("Web API replies", () => {
  const r = (status: number, body: string, headers: Record<string, string> = {}) => ({ status, body, headers });
  const fails = (fn: () => unknown, code: string, message: string) =>
    assert.throws(fn, (e: unknown) => (e as { code: string }).code === code && (e as Error).message === message);
  it("maps failures", () => {
    fails(() => readSlack("x", r(429, "", { "Retry-After": " +30 " })), "other", "Slack is limiting requests from this token. Try again in 30 seconds.");
    fails(() => readSlack("x", r(429, "", { "retry-after": "soon" })), "other", "Slack is limiting requests from this token. Try again in a minute.");
    fails(() => readSlack("auth.test", r(502, "[]")), "other", "Slack answered auth.test with HTTP 502 and no reply.");
    fails(() => readSlack("x", r(200, '{"ok":false,"error":"token_revoked"}')), "unauthorized",
      "Slack rejected this token. It may have been revoked or mistyped; copy it again from the app's OAuth & Permissions page.");
    fails(() => readSlack("x", r(200, '{"ok":false,"error":"missing_scope","needed":"im:history"}')), "missing_scope",
      "The Slack app is missing the im:history scope. Add it under OAuth & Permissions, reinstall the app, and paste the new token.");
    fails(() => readSlack("x", r(200, '{"ok":false,"error":"thread_not_found"}')), "not_found", "Slack: thread_not_found");
    fails(() => readSlack("chat.postMessage", r(200, '{"ok":false}')), "other", "Slack couldn't do chat.postMessage: unknown_error.");
    assert.deepEqual(readSlack("x", r(200, '{"ok":true,"a":1}')), { ok: true, a: 1 });
  });
});

describe("thread text", () => {
  const block = (author: string, body: string, ts = "1712345678.000100") => ({ author, ts, body });
  it("writes the header, each message and its time", () => {
    assert.equal(timeText("1712345678.000100"), "2024-04-05 19:34 UTC");
    assert.equal(timeText("999999999999.1"), "unknown time");
    assert.equal(
      threadText("#general", "acme.slack.com", "L", [block("Ada", "hi")]),
      "Slack thread in #general (acme.slack.com), 1 message\nL\n\nAda, 2024-04-05 19:34 UTC:\nhi",
    );
  });
  it("stops at the first block that does not fit, with the note for those left", () => {
    const blocks = [block("A", "x".repeat(3000)), block("B", "y".repeat(3000)), block("C", "z".repeat(3000)), block("D", "w")];
    const text = threadText("#g", "h", "L", blocks);
    assert.ok(new TextEncoder().encode(text).length <= 8192);
    assert.ok(text.endsWith("\n… 2 more messages not included."));
    assert.ok(text.includes("y".repeat(3000)) && !text.includes("zzz"));
  });
  it("cuts a first message larger than the budget on a character boundary", () => {
    const text = threadText("#g", "h", "L", [block("A", "é".repeat(6000)), block("B", "b")]);
    const size = new TextEncoder().encode(text).length;
    assert.ok(size <= 8192 && size > 8000, String(size));
    assert.ok(!text.includes("\uFFFD"));
    assert.ok(text.endsWith("é…\n\n… 1 more message not included."));
  });
  it("titles a thread by its first line, cut at 80 characters", () => {
    assert.equal(titleOf(undefined), "Slack thread");
    assert.equal(titleOf({ author: "Ada", body: "\n  hello   there \nmore" }), "hello there");
    assert.equal(titleOf({ author: "Ada", body: "" }), "Message from Ada");
    const long = titleOf({ author: "A", body: `${"w".repeat(78)} tail` });
    assert.equal(long, `${"w".repeat(78)}…`);
  });
});

describe("DMs", () => {
  it("builds the DM line", () => {
    assert.equal(dmText("approval", "Fix *build*", "box<1>", "Coder & co"), "*Fix build* needs your input on *box&lt;1&gt;* · Coder &amp; co");
    assert.equal(dmText("failed", "   ", ""), "*New chat* failed on *a machine*");
    assert.equal(dmText("done", "T", "m"), "*T* finished on *m*");
  });
  function host(answers: Record<string, unknown>, dm: unknown = { on: true }): Host & { sent: Record<string, string>[] } {
    const sent: Record<string, string>[] = [];
    return {
      sent,
      connections: {
        async request(_id, req) {
          const method = req.path.slice("/api/".length);
          sent.push({ method, ...req.form });
          const a = answers[method];
          if (a instanceof Error) throw a;
          return { status: 200, headers: {}, body: JSON.stringify(a ?? { ok: false, error: "nope" }) };
        },
        status: async () => ({ connected: true }),
      },
      storage: { get: async () => dm, set: async () => {} },
      errors: { create: (c, m) => Object.assign(new Error(m), { code: c }), unavailable: (m) => new Error(m) },
    };
  }
  it("sends to the token owner and reports a time-out as unknown", async () => {
    const h = host({ "auth.test": { ok: true, user_id: "U1", user: "ada", url: "https://acme.slack.com/" }, "chat.postMessage": { ok: true } });
    const out = await createSlack(h).sink({ destination: '{"machine":"box"}', payload: { kind: "approval", title: "T" } });
    assert.deepEqual(out, { outcome: "delivered" });
    assert.deepEqual(h.sent[1], { method: "chat.postMessage", channel: "U1", text: "*T* needs your input on *box*", mrkdwn: "true" });
    const slow = host({
      "auth.test": { ok: true, user_id: "U1" },
      "chat.postMessage": Object.assign(new Error("request timed out"), { code: "Internal" }),
    });
    const timed = await createSlack(slow).sendDm("x");
    assert.equal(timed.outcome, "unknown");
    const off = await createSlack(host({}, { on: "yes" })).sink({ destination: "", payload: { kind: "x", title: "" } });
    assert.deepEqual(off, { outcome: "failed", error: "Slack DMs are off on this machine" });
  });
  it("keeps the first 1,000 messages by timestamp and reads a thread once a minute", async () => {
    const messages = Array.from({ length: 1100 }, (_, i) => ({ ts: `${1712345678 + 1100 - i}.000000`, user: "U1", text: `m${i}` }));
    const pages = [messages.slice(0, 600), messages.slice(600)];
    let page = 0;
    const h = host({
      "auth.test": { ok: true, user_id: "U1", user: "ada", url: "https://acme.slack.com/" },
      "users.info": { ok: true, user: { name: "ada", profile: { real_name: " Ada L " } } },
      "conversations.info": { ok: true, channel: { name: "general" } },
    });
    const request = h.connections.request;
    h.connections.request = async (id, req, signal) => {
      if (req.path === "/api/conversations.replies") {
        const messagesOfPage = pages[page];
        page += 1;
        return { status: 200, headers: {}, body: JSON.stringify({ ok: true, messages: messagesOfPage, response_metadata: { next_cursor: page < 2 ? "c" : "" } }) };
      }
      return request(id, req, signal);
    };
    const slack = createSlack(h);
    const link = "https://acme.slack.com/archives/C1/p1712345678000100";
    const read = await slack.readThread(link);
    assert.equal((read.item.data as { messageCount: number }).messageCount, 1000);
    assert.ok(read.text.startsWith("Slack thread in #general (acme.slack.com), 1000 messages\n"));
    assert.ok(read.text.includes("Ada L, "));
    assert.equal(read.item.uri, `slack:${encodeURIComponent(link)}`);
    await slack.readThread(`slack:${encodeURIComponent(link)}`);
    assert.equal(page, 2);
    await assert.rejects(createSlack(h).readThread("https://other.slack.com/archives/C1/p1712345678000100"), {
      code: "wrong_workspace",
      message: "That link is for other.slack.com, but Slack is connected to acme.slack.com.",
    });
  });
});

describe("settings and chip", () => {
  it("builds the app-creation link from the compact manifest", () => {
    const url = new URL(APP_LINK);
    assert.equal(url.origin + url.pathname, "https://api.slack.com/apps");
    assert.equal(url.searchParams.get("new_app"), "1");
    const manifest = url.searchParams.get("manifest_json")!;
    assert.ok(manifest.startsWith('{"display_information":{"name":"Kestrafin",'));
    assert.ok(!manifest.includes(" "+"\"") && !manifest.includes(": "));
  });
  it("excerpts the received text", () => {
    const text = "Slack thread in #g (h), 5 messages\nL\n\nA, 2024-04-05 19:34 UTC:\none two\nthree\n\nB, unknown time:\nfour\n\nC, 2024-04-05 19:35 UTC:\nfive\n\nD, 2024-04-05 19:36 UTC:\nsix";
    assert.equal(excerpt(text), "A: one two three\nB: four\nC: five\n…");
    assert.equal(receivedText(text, 5), "4 of 5 messages");
    assert.equal(receivedText(text, 4), "4 messages");
  });
});
