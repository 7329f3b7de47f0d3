// The page: a terminal for the interpreter, whose evaluations run in a worker so that the page
// never waits on them, and the grammar playground, which runs in a worker of its own.
"use strict";

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

// ---- the terminal ---------------------------------------------------------------------------

const term = $("term");
const screen = $("screen");
const lineBox = $("line");
const promptLine = $("promptline");
const promptText = $("prompt");
const stopButton = $("stop");
const preludeButton = $("prelude");

const prompt = "vorx> ";
const continuationPrompt = "  ... "; // as wide as the prompt

// With memory shared with the worker, Stop sets a flag the evaluation looks at, and the session
// goes on with its definitions; without it (a server that does not isolate the page), the worker
// is ended and a new session starts.
const canShare = typeof SharedArrayBuffer === "function" && self.crossOriginIsolated === true;
// How long a stop may take to be honoured before the worker is ended all the same.
const stopGrace = 3000;

const repl = {
  worker: null,
  flag: null,
  busy: false,
  continued: false,
  entryLines: [],    // the lines of the entry being typed, while it is open
  history: [],       // entries, oldest first
  historyAt: 0,      // where Up and Down are in the history
  draft: "",
  pending: [],       // lines waiting to be fed, as a pasted or linked text goes in line by line
  entries: [],       // the entries of this session, for its link
  stopTimer: null,
  onIdle: [],
};

function write(text, className) {
  if (text === "") {
    return;
  }
  const last = term.lastChild;
  if (last && last.className === className) {
    last.textContent += text;
  } else {
    const span = document.createElement("span");
    span.className = className;
    span.textContent = text;
    term.append(span);
  }
  screen.scrollTop = screen.scrollHeight;
}

function note(text) {
  write(text + "\n", "note");
}

function showPrompt(visible) {
  promptLine.hidden = !visible;
  stopButton.disabled = visible;
  if (visible) {
    promptText.textContent = repl.continued ? continuationPrompt : prompt;
    if (document.activeElement === document.body || document.activeElement === lineBox) {
      lineBox.focus();
    }
    screen.scrollTop = screen.scrollHeight;
  }
}

function startSession() {
  if (repl.worker) {
    repl.worker.terminate();
  }
  clearTimeout(repl.stopTimer);
  repl.busy = true;
  repl.continued = false;
  repl.entryLines = [];
  repl.entries = [];
  showPrompt(false);
  stopButton.disabled = true;
  repl.flag = canShare ? new SharedArrayBuffer(4) : null;
  const worker = new Worker("worker.js");
  repl.worker = worker;
  worker.onmessage = (event) => {
    if (worker === repl.worker) {
      fromSession(event.data);
    }
  };
  worker.onerror = () => {
    if (worker === repl.worker) {
      fromSession({ type: "crashed", message: "the worker failed" });
    }
  };
  worker.postMessage({ type: "init", flag: repl.flag });
  worker.postMessage({ type: "session" });
}

function fromSession(message) {
  switch (message.type) {
    case "output":
      for (const [stream, text] of message.parts) {
        write(text, stream === 2 ? "stderr" : "stdout");
      }
      break;
    case "ready":
      idle();
      break;
    case "done":
      clearTimeout(repl.stopTimer);
      if (message.state === 1) {
        repl.continued = true;
      } else {
        finishEntry();
      }
      if (message.state === 2) {
        repl.pending = [];
        note(`vorx exited with status ${message.status & 255}; a new session starts.`);
        startSession();
        return;
      }
      idle();
      break;
    case "abandoned":
      idle();
      break;
    case "undone":
      clearTimeout(repl.stopTimer);
      repl.entryLines = [];
      repl.continued = false;
      repl.pending = [];
      write("\n", "stdout");
      note("The browser's stack ran out before the interpreter's bound: the entry was undone, and the session goes on as it was before it.");
      idle();
      break;
    case "crashed":
      repl.pending = [];
      note(`The session ended (${message.message}); a new one starts, without the definitions.`);
      startSession();
      break;
  }
}

function finishEntry() {
  const entry = repl.entryLines.join("\n");
  repl.entryLines = [];
  repl.continued = false;
  repl.entries.push(entry);
  repl.history.push(entry); // every entry, as the terminal keeps them
  repl.historyAt = repl.history.length;
}

function idle() {
  repl.busy = false;
  if (repl.pending.length > 0) {
    feed(repl.pending.shift());
    return;
  }
  showPrompt(true);
  const waiting = repl.onIdle;
  repl.onIdle = [];
  waiting.forEach((f) => f());
}

// One line, as if typed at the prompt and ended with Enter.
function feed(line) {
  repl.busy = true;
  showPrompt(false);
  write((repl.continued ? continuationPrompt : prompt), "prompt");
  write(line + "\n", "echo");
  repl.entryLines.push(line);
  repl.worker.postMessage({ type: "line", text: line });
}

// Text with line breaks goes in a line at a time, as a terminal reads it.
function submit(text) {
  const lines = text.split("\n");
  repl.pending.push(...lines.slice(1));
  feed(lines[0]);
}

function stop() {
  if (!repl.busy) {
    return;
  }
  repl.pending = [];
  if (repl.flag !== null) {
    Atomics.store(new Int32Array(repl.flag), 0, 1);
    clearTimeout(repl.stopTimer);
    repl.stopTimer = setTimeout(() => restart("it did not stop in time"), stopGrace);
  } else {
    restart("a page served without isolation cannot interrupt it");
  }
}

function restart(why) {
  write("\n", "stdout");
  note(`Stopped: ${why}, so the session was ended and a new one starts, without the definitions.`);
  startSession();
}

function abandonLine() {
  write(promptText.textContent + lineBox.value + "\n", "echo");
  lineBox.value = "";
  fitLine();
  if (repl.continued) {
    repl.continued = false;
    repl.entryLines = [];
    repl.busy = true;
    showPrompt(false);
    repl.worker.postMessage({ type: "abandon" });
  }
}

function fitLine() {
  lineBox.style.height = "auto";
  lineBox.style.height = lineBox.scrollHeight + "px";
}

function recall(step) {
  const at = repl.historyAt + step;
  if (at < 0 || at > repl.history.length) {
    return;
  }
  if (repl.historyAt === repl.history.length) {
    repl.draft = lineBox.value;
  }
  repl.historyAt = at;
  lineBox.value = at === repl.history.length ? repl.draft : repl.history[at];
  fitLine();
  const end = step < 0 ? 0 : lineBox.value.length;
  lineBox.setSelectionRange(end, end);
}

lineBox.addEventListener("keydown", (event) => {
  const text = lineBox.value;
  const caret = lineBox.selectionStart;
  if (event.key === "Enter" && !event.shiftKey) {
    event.preventDefault();
    if (repl.busy) {
      return;
    }
    lineBox.value = "";
    fitLine();
    repl.historyAt = repl.history.length;
    submit(text);
  } else if (event.key === "ArrowUp" && !text.slice(0, caret).includes("\n")) {
    event.preventDefault();
    recall(-1);
  } else if (event.key === "ArrowDown" && !text.slice(caret).includes("\n")) {
    event.preventDefault();
    recall(1);
  } else if (event.key === "c" && event.ctrlKey && lineBox.selectionStart === lineBox.selectionEnd) {
    event.preventDefault();
    abandonLine();
  }
});
lineBox.addEventListener("input", fitLine);
document.addEventListener("keydown", (event) => {
  if (event.key === "c" && event.ctrlKey && repl.busy) {
    event.preventDefault();
    stop();
  }
});
screen.addEventListener("click", () => {
  if (!promptLine.hidden && getSelection().isCollapsed) {
    lineBox.focus();
  }
});
stopButton.addEventListener("click", stop);
preludeButton.addEventListener("click", () => {
  const run = () => submit('load "share/prelude.vx"');
  if (repl.busy) {
    repl.onIdle.push(run);
  } else {
    run();
  }
});

// ---- the grammar playground ---------------------------------------------------------------------

const grammarBox = $("grammar");
const ruleBox = $("rule");
const inputBox = $("input");
const marks = $("input-marks");

const exampleGrammar = [
  "number : /[0-9]+/ ;",
  "factor : <number> | '(' <expr> ')' ;",
  "term   : <factor> (('*' | '/') <factor>)* ;",
  "expr   : <term> (('+' | '-') <term>)* ;",
].join("\n");
// Nodes drawn at most; a larger tree is shown as text only.
const drawLimit = 2000;

const playground = {
  worker: null,
  asked: 0,     // the id of the last request sent
  running: false,
  again: false, // the texts changed while a request ran
  timer: null,
  wantedRule: "",
};

function startPlayground() {
  const worker = new Worker("worker.js");
  playground.worker = worker;
  playground.running = false;
  worker.onmessage = (event) => {
    if (event.data.type === "grammar") {
      playground.running = false;
      if (event.data.id === playground.asked) {
        show({ ...event.data.result, grammar: event.data.grammar, input: event.data.input });
      }
      if (playground.again) {
        playground.again = false;
        ask();
      }
    } else if (event.data.type === "crashed") {
      showFailure(event.data.message);
      startPlayground();
    }
  };
  worker.postMessage({ type: "init", flag: null });
}

function ask() {
  if (playground.running) {
    playground.again = true;
    return;
  }
  playground.running = true;
  playground.worker.postMessage({
    type: "grammar",
    id: ++playground.asked,
    grammar: grammarBox.value,
    rule: playground.wantedRule,
    input: inputBox.value,
  });
}

function changed() {
  clearTimeout(playground.timer);
  playground.timer = setTimeout(ask, 120);
}

function showFailure(message) {
  const error = $("parse-error");
  error.hidden = false;
  error.textContent = `The playground's worker failed (${message}); it starts again.`;
}

function markInput(error) {
  marks.textContent = "";
  if (!error || error.pos < 0) {
    return; // a failure with no place in the input (a bound of the parse)
  }
  // The position counts bytes; the text box counts characters.
  const bytes = new TextEncoder().encode(inputBox.value);
  const before = new TextDecoder().decode(bytes.slice(0, error.pos));
  const at = inputBox.value.slice(before.length, before.length + 1);
  marks.append(before);
  const mark = document.createElement("mark");
  mark.textContent = at === "" || at === "\n" ? " " : at;
  mark.title = `${error.row}:${error.col}`;
  marks.append(mark);
  marks.append(inputBox.value.slice(before.length + 1));
}

function show(result) {
  const rules = result.rules;
  const current = [...ruleBox.options].map((o) => o.value);
  if (rules.join("\n") !== current.join("\n")) {
    ruleBox.replaceChildren(...rules.map((r) => new Option(r, r)));
  }
  if (result.rule) {
    ruleBox.value = result.rule;
  }

  const problems = $("problems");
  problems.replaceChildren();
  for (const p of result.problems) {
    const li = document.createElement("li");
    li.textContent = p.message;
    problems.append(li);
  }
  if (result.problems.length === 0) {
    const li = document.createElement("li");
    li.className = "none";
    li.textContent = "None found.";
    problems.append(li);
  }

  const error = $("parse-error");
  error.hidden = !result.error && result.tree !== undefined;
  error.textContent = result.error ? result.error.text : result.tree ? "" : "Nothing was parsed.";
  markInput(result.error);

  const tree = $("tree");
  tree.replaceChildren();
  $("tree-text").textContent = result.text || "";
  if (result.tree) {
    const n = treeDrawing.count(result.tree);
    if (n > drawLimit) {
      const p = document.createElement("p");
      p.className = "message";
      p.textContent = `A tree of ${n} nodes is too large to draw; its text is below.`;
      tree.append(p);
    } else {
      tree.append(treeDrawing.draw(result.tree));
    }
  }
  const trace = $("trace");
  trace.textContent = (result.trace || "") + (result.traceCut ? "… (cut here)\n" : "");
  trace.dataset.for = result.grammar + "\u0000" + result.input; // what it shows, for the tests
}

grammarBox.addEventListener("input", changed);
inputBox.addEventListener("input", changed);
inputBox.addEventListener("scroll", () => {
  marks.scrollTop = inputBox.scrollTop;
});
ruleBox.addEventListener("change", () => {
  playground.wantedRule = ruleBox.value;
  ask();
});

// ---- tabs and links ---------------------------------------------------------------------------

function selectTab(name) {
  for (const tab of ["repl", "playground"]) {
    $(tab).hidden = tab !== name;
    $("tab-" + tab).setAttribute("aria-selected", String(tab === name));
  }
  $("link-text").hidden = true;
  if (name === "repl" && !promptLine.hidden) {
    lineBox.focus();
  }
}
$("tab-repl").addEventListener("click", () => selectTab("repl"));
$("tab-playground").addEventListener("click", () => selectTab("playground"));

function currentLink() {
  const url = new URL(location.href);
  url.search = "";
  const q = new URLSearchParams();
  if (!$("playground").hidden) {
    q.set("grammar", grammarBox.value);
    q.set("rule", ruleBox.value);
    q.set("input", inputBox.value);
  } else {
    q.set("code", repl.entries.join("\n"));
  }
  url.search = q.toString();
  return url.href;
}

$("link").addEventListener("click", async () => {
  const box = $("link-text");
  box.value = currentLink();
  box.hidden = false;
  box.select();
  try {
    await navigator.clipboard.writeText(box.value);
  } catch (e) {
    // The text stays selected in the box for the person to copy.
  }
});

// index.html?code=... runs the program at load; ?grammar=...&rule=...&input=... opens the
// playground with them.
grammarBox.value = params.has("grammar") ? params.get("grammar") : exampleGrammar;
inputBox.value = params.has("input") ? params.get("input") : "1 + (2 * 3)";
playground.wantedRule = params.has("rule") ? params.get("rule") : "expr";
if (params.has("grammar") || params.has("input") || params.has("rule")) {
  selectTab("playground");
}
if (params.has("code")) {
  repl.pending = params.get("code").split("\n");
}
startPlayground();
ask();
startSession();
