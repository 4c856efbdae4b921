// The Linear controller, run in the web user interface's worker realm: the context-item
// provider over the Linear client and the host's declared-connection requests.
import { CONNECTION, LinearError, createLinearClient } from "./linearClient";
import { cut } from "./snapshot";

export const OWNER_TTL_MS = 60_000;

type Disposable = { dispose(): void };
export type WorkerContext = {
  host: { call(method: string, params: unknown): Promise<unknown> };
  contextItems: { register(id: string, provider: unknown): Disposable };
  errors: { create(code: string, message: string): Error };
  subscriptions: { push(...d: Disposable[]): void };
};

export function pluginError(ctx: Pick<WorkerContext, "errors">, e: unknown): unknown {
  if (!(e instanceof LinearError)) return e;
  const code =
    e.code === "not_connected" || e.code === "unauthorized" ? "NeedsUserInput" : e.code === "not_found" ? "NotFound" : "Unavailable";
  return ctx.errors.create(code, e.message);
}

export function activate(ctx: WorkerContext, now: () => number = Date.now): void {
  const client = createLinearClient(async (json) => {
    const reply = (await ctx.host.call("connections.request", {
      connection: CONNECTION,
      method: "POST",
      path: "/graphql",
      headers: { "content-type": "application/json" },
      json,
    })) as { status: number; body?: string | null };
    return { status: reply.status, body: reply.body ?? null };
  });
  let lastReset = now();
  const run = async <T>(work: () => Promise<T>): Promise<T> => {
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
      search: (query: string, page: { limit?: number } = {}) => run(() => client.search(query, page.limit)),
      resolve: (uri: string) => run(() => client.resolve(uri)),
      toPromptParts: (item: { uri: string }, budget: { maxChars: number }) =>
        run(async () => [{ type: "text", text: cut(await client.promptText(item.uri), budget.maxChars) }]),
    }),
  );
}

export default { activate };
