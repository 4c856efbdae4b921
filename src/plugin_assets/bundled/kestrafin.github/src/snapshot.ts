// The issue text handed to the agent, shared by the GitHub and Linear packages: a head
// with the issue's key, title and link, then the description and the comments oldest
// first, cut at 8 KB with a note that points at the link.

export const TEXT_LIMIT = 8 * 1024;
export const CUT_NOTE = "[Cut at 8 KB. The full issue is at the link above.]";

export type SnapshotComment = {
  author: string;
  createdAtMs: number;
  body: string;
};

// The first `max` characters (UTF-16 code units never split a surrogate pair).
export function cut(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = Math.max(0, max);
  const code = text.charCodeAt(end - 1);
  if (end > 0 && code >= 0xd800 && code <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

// YYYY-MM-DD of a time in milliseconds, in UTC.
export function day(ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "1970-01-01";
  const pad = (n: number, w = 2) => String(n).padStart(w, "0");
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

export function issueText(
  key: string,
  title: string,
  url: string,
  body: string | null | undefined,
  comments: SnapshotComment[],
): string {
  const head = `Issue ${key}: ${title}\n${url}`;
  const parts: string[] = [];
  const description = (body ?? "").trim();
  if (description) parts.push(description);
  const ordered = comments
    .map((c, i) => ({ c, i }))
    .sort((a, b) => a.c.createdAtMs - b.c.createdAtMs || a.i - b.i)
    .map(({ c }) => c);
  for (const comment of ordered) {
    parts.push(`Comment by ${comment.author} (${day(comment.createdAtMs)}):\n${comment.body.trim()}`);
  }
  if (!parts.length) return head;
  let joined = parts.join("\n\n");
  if (joined.length > TEXT_LIMIT) joined = `${cut(joined, TEXT_LIMIT)}\n\n${CUT_NOTE}`;
  return `${head}\n\n${joined}`;
}
