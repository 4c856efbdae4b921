// Framing: whole frames through the real standard output, lines joined across chunks.

let writeFrame = null;

function send(message) {
  const text = JSON.stringify(message);
  // A UTF-16 code unit is at most three bytes of UTF-8: shorter texts need no count.
  if (text.length * 3 > MAX_FRAME && Buffer.byteLength(text, 'utf8') > MAX_FRAME) {
    throw fail('InvalidArgument', `message exceeds the ${MAX_FRAME}-byte frame limit`);
  }
  writeFrame(`${text}\n`);
}

// Keeps a writer bound to the real standard output and sends everything else written
// there (console output included) to standard error.
function takeStdout() {
  const original = process.stdout.write;
  const stdout = process.stdout;
  writeFrame = (text) => original.call(stdout, text);
  process.stdout.write = function (...args) {
    return process.stderr.write(...args);
  };
}

let held = [];
let heldBytes = 0;

function onChunk(chunk) {
  let start = 0;
  for (;;) {
    const newline = chunk.indexOf(0x0a, start);
    if (newline < 0) break;
    let line = chunk.subarray(start, newline);
    if (held.length > 0) {
      held.push(line);
      line = Buffer.concat(held);
      held = [];
      heldBytes = 0;
    }
    start = newline + 1;
    onLine(line);
  }
  if (start < chunk.length) {
    held.push(chunk.subarray(start));
    heldBytes += chunk.length - start;
    if (heldBytes > MAX_FRAME) {
      writeErr(`plugin host: the gateway sent a frame over ${MAX_FRAME} bytes`);
      process.exit(65);
    }
  }
}

function onLine(bytes) {
  const text = bytes.toString('utf8');
  if (text.length === 0) return;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    writeErr('plugin host: ignoring a malformed frame');
    return;
  }
  handleMessage(value);
}
