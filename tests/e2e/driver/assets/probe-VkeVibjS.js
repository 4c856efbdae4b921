// The end-to-end driver of the test program, loaded when the performance probe runs: asks
// `perf_probe` for instruction seq 0, 1, ..., runs each through the real bridge and
// marks the outcome as {"seq", "ok", "value" | "error"}.
//
// An instruction (cmd-<seq>.json): {"cmd": key, "args": {...}} or {"cmd": key,
// "bytes": [0-255, ...]} (a raw-bytes body); optionally "headers": {...},
// "channel": "<argument key>" (a fresh channel goes there; each message it receives is
// marked {"seq", "channel": true, "message"}), or "argsList": [{...}, ...] (the command
// runs once per entry, in order; the value is the list of replies).
import { invoke, Channel } from "./ipc-hLN3Huma.js";

function plain(value) {
  if (value instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(value)) };
  return value === undefined ? null : value;
}

// Marks are written one after another, so that the file keeps the order in which the
// page made them (each mark is a command of its own on the native side).
let marking = Promise.resolve();
function mark(data) {
  const done = marking.then(() => invoke("perf_probe", { op: "mark", data }));
  marking = done.catch(() => {});
  return done;
}

async function runOne(seq, instruction) {
  const options = { headers: instruction.headers || {} };
  let body = instruction.args || {};
  if (Array.isArray(instruction.bytes)) body = new Uint8Array(instruction.bytes);
  if (instruction.channel) {
    const channel = new Channel((message) => mark({ seq, channel: true, message: plain(message) }));
    body = { ...body, [instruction.channel]: channel };
  }
  try {
    let value;
    if (Array.isArray(instruction.argsList)) {
      value = [];
      for (const args of instruction.argsList) value.push(plain(await invoke(instruction.cmd, args, options)));
    } else {
      value = plain(await invoke(instruction.cmd, body, options));
    }
    await mark({ seq, ok: true, value });
  } catch (error) {
    await mark({ seq, ok: false, error: plain(error) });
  }
}

export async function runProbe() {
  let seq = 0;
  for (;;) {
    let instruction;
    try {
      instruction = await invoke("perf_probe", { op: "next", data: { seq } });
    } catch (error) {
      await mark({ seq, ok: false, error: String(error) }).catch(() => {});
      seq += 1;
      continue;
    }
    if (instruction === null) continue;  // nothing yet: ask again
    await runOne(seq, instruction);
    seq += 1;
  }
}
