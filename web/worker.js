// One instance of the module, in a worker of its own: either a session of the interpreter or the
// grammar playground. The page sends it messages; what the program writes on its standard output
// and error comes back as it is written, each part tagged with its stream.
"use strict";
importScripts("vorx.js");

let vorx = null;
let stopFlag = null; // an Int32Array over memory shared with the page, or null
const decoders = { 1: new TextDecoder(), 2: new TextDecoder() };
let parts = []; // [stream, bytes] runs, in the order written
let lastSent = 0;

// Output is sent at the end of every request, and on the way at line ends at most every 50 ms, so
// that a long evaluation's printing shows while it runs.
function put(stream, byte) {
  if (byte === null || byte === undefined) {
    return;
  }
  const last = parts[parts.length - 1];
  if (last && last[0] === stream) {
    last[1].push(byte);
  } else {
    parts.push([stream, [byte]]);
  }
  if (byte === 10 && performance.now() - lastSent > 50) {
    send();
  }
}

function send() {
  lastSent = performance.now();
  if (parts.length === 0) {
    return;
  }
  const texts = parts.map(([stream, bytes]) => [
    stream,
    decoders[stream].decode(new Uint8Array(bytes), { stream: true }),
  ]);
  parts = [];
  postMessage({ type: "output", parts: texts });
}

// Whether the page asked the evaluation to stop; the module asks this while it evaluates.
function stopRequested() {
  return stopFlag !== null && Atomics.exchange(stopFlag, 0, 0) !== 0 ? 1 : 0;
}

function withText(text, body) {
  const size = vorx.lengthBytesUTF8(text) + 1;
  const ptr = vorx._malloc(size);
  vorx.stringToUTF8(text, ptr, size);
  try {
    return body(ptr);
  } finally {
    vorx._free(ptr);
  }
}

// The module's memory as it was before the line being evaluated. When the browser's own stack runs
// out under the module, the engine throws out of it wherever it was, in the middle of changing
// its records; putting the memory and the stack pointer back as they were before the line
// undoes the line whole, and the session goes on from there.
let saved = new Uint8Array(0);

function undoable(body) {
  const top = vorx._sbrk(0);
  if (saved.length < top) {
    saved = new Uint8Array(top + (top >> 2));
  }
  saved.set(vorx.HEAPU8.subarray(0, top));
  const stack = vorx.stackSave();
  try {
    return body();
  } catch (e) {
    if (!(e instanceof RangeError)) {
      throw e;
    }
    vorx.HEAPU8.set(saved.subarray(0, top));
    vorx.stackRestore(stack);
    return undefined;
  }
}

const handlers = {
  session() {
    vorx._vorx_start();
    send();
    postMessage({ type: "ready" });
  },
  line({ text }) {
    const state = undoable(() => withText(text, (ptr) => vorx._vorx_line(ptr)));
    if (state === undefined) {
      send();
      postMessage({ type: "undone" });
      return;
    }
    if (stopFlag !== null) {
      Atomics.store(stopFlag, 0, 0); // a stop that came too late for this line counts for nothing
    }
    send();
    postMessage({ type: "done", state, status: state === 2 ? vorx._vorx_exit_status() : 0 });
  },
  abandon() {
    vorx._vorx_abandon();
    postMessage({ type: "abandoned" });
  },
  grammar({ id, grammar, rule, input }) {
    const ptrs = [grammar, rule, input].map((t) => {
      const size = vorx.lengthBytesUTF8(t) + 1;
      const p = vorx._malloc(size);
      vorx.stringToUTF8(t, p, size);
      return p;
    });
    const json = vorx._vorx_grammar(ptrs[0], ptrs[1], ptrs[2]);
    ptrs.forEach((p) => vorx._free(p));
    const result = JSON.parse(vorx.UTF8ToString(json));
    vorx._free(json);
    postMessage({ type: "grammar", id, result, grammar, input });
  },
};

let queue = [];
onmessage = (event) => {
  if (vorx === null) {
    queue.push(event.data);
    return;
  }
  handle(event.data);
};

function handle(message) {
  try {
    handlers[message.type](message);
  } catch (e) {
    // The module cannot go on after this (the browser's own stack ran out, say): the page starts
    // a new worker.
    send();
    postMessage({ type: "crashed", message: String(e && e.message ? e.message : e) });
    close();
  }
}

function start(flag) {
  stopFlag = flag ? new Int32Array(flag) : null;
  createVorx({
    preRun: [(m) => m.FS.init(null, (c) => put(1, c), (c) => put(2, c))],
    stopRequested,
  }).then((m) => {
    vorx = m;
    const waiting = queue;
    queue = [];
    waiting.forEach(handle);
  });
}

// The first message says whether there is a shared flag: {type: "init", flag}.
const first = onmessage;
onmessage = (event) => {
  onmessage = first;
  start(event.data.flag);
};
