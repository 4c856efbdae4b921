// The chip of an attached Slack thread and its popover: the first messages of what the
// agent received.
import {
  ReceivedChip,
  ReceivedPanel,
  kilobytesText,
  useHostConnection,
  type RendererProps,
} from "@kestrafin/plugin-ui";
import SlackGlyph from "./SlackGlyph";

type Data = { channel?: string; url?: string; messageCount?: number; fetchedAtMs?: number };

const OPENER = /^(.+), (\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC|unknown time):$/;

// The messages in a thread text: each opened by "author, time:" and followed by its words.
export function messagesOf(text: string): { author: string; words: string[] }[] {
  let lines = text.split("\n");
  if (lines[0]?.startsWith("Slack thread ")) lines = lines.slice(2);
  const out: { author: string; words: string[] }[] = [];
  for (const line of lines) {
    const m = OPENER.exec(line);
    if (m) out.push({ author: m[1], words: [] });
    else if (out.length) out[out.length - 1].words.push(...line.split(/\s+/).filter(Boolean));
  }
  return out;
}

export function excerpt(text: string): string {
  const messages = messagesOf(text);
  let out = messages
    .slice(0, 3)
    .map((m) => `${m.author}: ${m.words.join(" ")}`)
    .join("\n");
  if (out.length > 300) out = `${out.slice(0, 300).replace(/\s+$/, "")}…`;
  else if (messages.length > 3) out += "\n…";
  return out;
}

export function receivedText(text: string, count: number | undefined): string {
  const found = messagesOf(text).length;
  if (count !== undefined && found < count) return `${found} of ${count} messages`;
  const n = count ?? found;
  return `${n} ${n === 1 ? "message" : "messages"}`;
}

export default function SlackChip({ item, parts }: RendererProps) {
  const host = useHostConnection();
  const data = (item.data ?? {}) as Data;
  const channel = data.channel || item.key || "Slack";
  const text = (parts ?? [])
    .filter((p: { type: string }) => p.type === "text")
    .map((p: { text: string }) => p.text)
    .join("\n\n");
  const size = kilobytesText(new TextEncoder().encode(text).length);
  let footer = `What the agent received: ${receivedText(text, data.messageCount)} · ${size} KB`;
  if (data.fetchedAtMs) footer += ` · fetched ${new Date(data.fetchedAtMs).toLocaleString()}`;
  const link = data.url ?? item.url;
  return (
    <ReceivedChip label={`Slack ${channel}: ${item.title}`} icon={<SlackGlyph />} channel={channel} title={item.title}>
      <ReceivedPanel
        icon={<SlackGlyph />}
        channel={channel}
        action={link ? { label: "Open in Slack", onClick: () => void host.call("ui.openLink", { url: link }) } : undefined}
        title={item.title}
        excerpt={excerpt(text)}
        footer={footer}
      />
    </ReceivedChip>
  );
}
