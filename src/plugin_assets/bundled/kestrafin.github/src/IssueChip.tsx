// The chip of an attached GitHub issue, drawn by the app in its own document.
import { IssueChip as UiIssueChip, useHostConnection, type RendererProps } from "@kestrafin/plugin-ui";

type Data = { repo?: string; number?: number; key?: string; fetchedAtMs?: number };

function repoOfUrl(url: string | undefined): string | undefined {
  const m = /^https:\/\/github\.com\/([^/]+\/[^/]+)\/issues\//.exec(url ?? "");
  return m?.[1];
}

export default function IssueChip({ item }: RendererProps) {
  const host = useHostConnection();
  const data = (item.data ?? {}) as Data;
  const key = item.key ?? data.key ?? "";
  const location = key.includes("/") ? key : `${data.repo ?? repoOfUrl(item.url) ?? ""}${key}`;
  return (
    <UiIssueChip
      provider="github"
      state={item.state?.kind === "closed" ? "closed" : "open"}
      item={item}
      fetchedAtMs={data.fetchedAtMs}
      location={location}
      onOpenLink={(url: string) => void host.call("ui.openLink", { url })}
    />
  );
}
