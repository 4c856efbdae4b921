import { describe, expect, it } from "vitest";
import { type Issue, promptTextOf } from "./linearClient";

const base: Issue = {
  identifier: "ENG-1",
  title: "Crash on start",
  url: "https://linear.app/acme/issue/ENG-1",
  updatedAt: "2024-05-01T10:00:00Z",
  labels: [],
  comments: [],
};

describe("promptTextOf", () => {
  it("names comment authors from the user, the external user or the bot, else Linear", () => {
    const text = promptTextOf({
      ...base,
      comments: [
        { body: "first", createdAt: "2024-05-01T10:00:00Z", author: "Ada" },
        { body: "second", createdAt: "2024-05-02T10:00:00Z" },
      ],
    });
    expect(text).toBe(
      "Issue ENG-1: Crash on start\nhttps://linear.app/acme/issue/ENG-1\n\n" +
        "Comment by Ada (2024-05-01):\nfirst\n\nComment by Linear (2024-05-02):\nsecond",
    );
  });

  it("puts comments oldest first, an unparsable time first of all", () => {
    const text = promptTextOf({
      ...base,
      description: "  body  ",
      comments: [
        { body: "late", createdAt: "2024-06-01T00:00:00Z", author: "B" },
        { body: "early", createdAt: "2024-05-01T00:00:00Z", author: "A" },
        { body: "undated", createdAt: "soon", author: "C" },
      ],
    });
    const order = ["body", "undated", "early", "late"].map((w) => text.indexOf(`\n${w}`));
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect(text).toContain("Comment by C (1970-01-01):\nundated");
  });

  it("cuts a description of 8,193 characters at 8,192 with the note", () => {
    const text = promptTextOf({ ...base, description: "x".repeat(8193) });
    const parts = text.split("\n\n");
    expect(parts[1]).toBe("x".repeat(8192));
    expect(parts[2]).toBe("[Cut at 8 KB. The full issue is at the link above.]");
  });

  it("is the head alone without description or comments", () => {
    expect(promptTextOf(base)).toBe("Issue ENG-1: Crash on start\nhttps://linear.app/acme/issue/ENG-1");
  });
});
