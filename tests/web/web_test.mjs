// The site in a real browser: headless Chromium (Debian's, never one a tool downloads) driven
// over the DevTools protocol. The terminal page gets the end-to-end run table and scripts typed
// at its prompt, and must show what the native binary writes for the same lines; the stop button,
// the prelude, history, links and the playground are checked as a person would use them.
//
// Environment: VORX_SITE (the built site, default build/web), VORX_BIN (the native vorx, default
// build/dev/src/vorx), VORX_CASES (the run table as JSON, from run_cases), CHROMIUM (the browser,
// default the chromium on PATH), VORX_SHOTS (a folder for screenshots of each page).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const site = process.env.VORX_SITE || path.join(root, "build/web");
const vorx = process.env.VORX_BIN || path.join(root, "build/dev/src/vorx");
const casesFile = process.env.VORX_CASES || path.join(root, "build/web-test/cases.json");
const shots = process.env.VORX_SHOTS || "";

function onPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, name);
    if (fs.existsSync(candidate)) {
      return candidate;
    }
  }
  return null;
}

// ---- a static server on the loopback, with or without the headers that isolate the page ----

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".wasm": "application/wasm" };

function serve(isolated) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const file = path.join(site, path.normalize(url.pathname === "/" ? "/index.html" : url.pathname));
    if (!file.startsWith(site) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": types[path.extname(file)] || "application/octet-stream" };
    if (isolated) {
      headers["Cross-Origin-Opener-Policy"] = "same-origin";
      headers["Cross-Origin-Embedder-Policy"] = "require-corp";
    }
    res.writeHead(200, headers).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

let browser;
let isolatedServer;
let plainServer;
const isolatedUrl = () => `http://127.0.0.1:${isolatedServer.address().port}/index.html`;
const plainUrl = () => `http://127.0.0.1:${plainServer.address().port}/index.html`;

before(async () => {
  assert.ok(fs.existsSync(path.join(site, "index.html")), `no site in ${site}: make web`);
  isolatedServer = await serve(true);
  plainServer = await serve(false);
  const executablePath = process.env.CHROMIUM || onPath("chromium");
  assert.ok(executablePath, "no chromium on PATH");
  browser = await chromium.launch({
    executablePath,
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-first-run", "--disable-quic"],
  });
});

after(async () => {
  await browser?.close();
  isolatedServer?.close();
  plainServer?.close();
});

// ---- the terminal page -------------------------------------------------------------------------

const promptShown = () => !document.getElementById("promptline").hidden;

async function openRepl(url = isolatedUrl()) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForFunction(promptShown);
  page.errors = errors;
  return page;
}

// What the terminal shows, by kind: the program's standard output and error, the prompts and
// the lines typed, and the page's own notes.
function screenText(page) {
  return page.evaluate(() => {
    const parts = { stdout: "", stderr: "", echo: "", prompt: "", note: "", all: "" };
    for (const span of document.getElementById("term").children) {
      parts[span.className] += span.textContent;
      parts.all += span.textContent;
    }
    return parts;
  });
}

async function typeLine(page, line) {
  await page.fill("#line", line);
  await page.press("#line", "Enter");
  await page.waitForFunction(promptShown, null, { timeout: 120000 });
}

// In a folder of its own holding the prelude where the page's files hold it.
function runNative(input) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vorx-web-"));
  fs.mkdirSync(path.join(dir, "share"));
  fs.copyFileSync(path.join(root, "share/prelude.vx"), path.join(dir, "share/prelude.vx"));
  try {
    const r = spawnSync(vorx, [], { input, cwd: dir, maxBuffer: 1 << 28 });
    return { out: r.stdout.toString("utf8"), err: r.stderr.toString("utf8"), status: r.status };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const banner = "vorx Version 0.0.0.1\n";

// Types the lines of an input as a person would, stopping where the session exits; what the
// page then shows is compared with the native binary's output for the same input, which a pipe
// reads a line at a time as the prompt does when no line leaves an expression open.
async function compareWithNative(page, input, name, t) {
  const lines = input.split("\n");
  if (lines[lines.length - 1] === "") {
    lines.pop(); // the break that ends the last line
  }
  for (const line of lines) {
    await typeLine(page, line);
    const shown = await screenText(page);
    if (shown.note.includes("exited with status")) {
      break;
    }
  }
  const shown = await screenText(page);
  if (shown.prompt.includes("  ... ")) {
    t.skip("a line leaves an expression open, which a terminal joins to the next");
    return;
  }
  const native = runNative(input);
  const exited = /exited with status (\d+)/.exec(shown.note);
  const stdout = shown.stdout.split(banner);
  assert.equal(stdout[0], "", `${name}: the banner comes first`);
  assert.equal(stdout[1], native.out.slice(banner.length), `${name}: standard output`);
  assert.equal(shown.stderr, asThePageSays(native.err), `${name}: standard error`);
  assert.equal(exited ? Number(exited[1]) : 0, native.status, `${name}: exit status`);
  assert.deepEqual(page.errors, [], `${name}: no script errors`);
}

// The lines a browser cannot type (bytes that are not UTF-8), and runs whose lines leave an
// expression open (at a terminal such lines are joined, through a pipe they are not).
function applies(bytes) {
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
  if (text.includes("\r") || text.includes("\0")) {
    return null;
  }
  return text;
}

function hexText(hex) {
  return Buffer.from(hex, "hex");
}

// The C library's own texts, which differ between the native binary's (glibc) and the page's
// (musl): a number out of range.
const libraryTexts = [["Numerical result out of range", "Result not representable"]];

function asThePageSays(text) {
  return libraryTexts.reduce((t, [native, page]) => t.split(native).join(page), text);
}

// Runs of the table that nest deeper than the page lets evaluation go (1000 levels, as the
// browser's own stack is a megabyte, against the terminal's stack of a gigabyte): there the page
// must end the evaluation with the interpreter's error and go on, never lose the session.
const deeperThanThePage = new Set([
  "recursion_100000_calls_deep",
  "length_of_a_100000_element_list_by_recursion",
  "calls_a_million_deep",
  "deeply_nested_values",
]);

async function boundedByThePage(page, input, name) {
  for (const line of input.split("\n").filter((l, k, all) => l !== "" || k < all.length - 1)) {
    await typeLine(page, line);
  }
  const shown = await screenText(page);
  assert.match(shown.stderr, /^Runtime Error: Stack exhausted at call depth \d+/, `${name}: the bound's error`);
  assert.equal(shown.note, "", `${name}: the session goes on as it was`);
  assert.deepEqual(page.errors, [], `${name}: no script errors`);
}

describe("the terminal page against the native binary", () => {
  const table = fs.existsSync(casesFile) ? JSON.parse(fs.readFileSync(casesFile, "utf8")) : [];
  test("the run table is there", () => {
    assert.ok(table.length > 50, `the run table (${casesFile}) has ${table.length} runs`);
  });
  for (const c of table) {
    const input = applies(hexText(c.in));
    const reason = input === null ? "not typeable in a browser" : false;
    test(`run table: ${c.name}`, { skip: reason }, async (t) => {
      const page = await openRepl();
      if (deeperThanThePage.has(c.name)) {
        await boundedByThePage(page, input, c.name);
      } else {
        await compareWithNative(page, input, c.name, t);
      }
      await page.close();
    });
  }
  const scripts = path.join(root, "tests/e2e/scripts");
  for (const file of fs.readdirSync(scripts).filter((f) => f.endsWith(".vx")).sort()) {
    test(`script: ${file}`, async (t) => {
      const page = await openRepl();
      await compareWithNative(page, fs.readFileSync(path.join(scripts, file), "utf8"), file, t);
      await page.close();
    });
  }
});

// ---- the terminal as a person uses it -------------------------------------------------------

describe("the terminal page", () => {
  test("history: Up and Down recall whole entries, continued ones too", async () => {
    const page = await openRepl();
    await typeLine(page, "def {a} 1");
    await typeLine(page, "(+ a");
    await typeLine(page, "  2)");
    await page.press("#line", "ArrowUp");
    assert.equal(await page.inputValue("#line"), "(+ a\n  2)");
    await page.press("#line", "ArrowUp");
    assert.equal(await page.inputValue("#line"), "def {a} 1");
    await page.press("#line", "ArrowDown");
    await page.press("#line", "ArrowDown");
    assert.equal(await page.inputValue("#line"), "");
    const shown = await screenText(page);
    assert.equal(shown.prompt, "vorx> vorx>   ... ");
    assert.equal(shown.stdout, banner + "ok\n3\n");
    await page.close();
  });

  test("the prelude loads with the button", async () => {
    const page = await openRepl();
    await page.click("#prelude");
    await page.waitForFunction(() => document.getElementById("term").textContent.includes("share/prelude.vx"));
    await page.waitForFunction(promptShown);
    await typeLine(page, "sum (map (\\ {x} {* x x}) {1 2 3})");
    const shown = await screenText(page);
    assert.equal(shown.echo, 'load "share/prelude.vx"\nsum (map (\\ {x} {* x x}) {1 2 3})\n');
    assert.equal(shown.stdout, banner + "ok\n14\n");
    await page.close();
  });

  test("memory that runs out ends the evaluation and the session goes on", async () => {
    const page = await openRepl();
    await typeLine(page, "def {x} 7");
    await typeLine(page, "def {grow} (\\ {l} {grow (join l l)})");
    await typeLine(page, "grow {1}");
    await typeLine(page, "x");
    const shown = await screenText(page);
    assert.equal(shown.stderr, "Runtime Error: Out of memory");
    assert.equal(shown.stdout, banner + "ok\nok\n\n7\n");
    await page.close();
  });

  test("Stop interrupts a runaway where the page is isolated, and the definitions stay", async () => {
    const page = await openRepl(isolatedUrl());
    assert.equal(await page.evaluate(() => self.crossOriginIsolated), true);
    await typeLine(page, "def {x} 7");
    await typeLine(page, "def {spin} (\\ {n} {spin (+ n 1)})");
    await page.fill("#line", "spin 0");
    await page.press("#line", "Enter");
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(promptShown), false, "evaluating");
    await page.click("#stop");
    await page.waitForFunction(promptShown);
    await typeLine(page, "x");
    const shown = await screenText(page);
    assert.equal(shown.stderr, "Runtime Error: Interrupted");
    assert.equal(shown.stdout, banner + "ok\nok\n\n7\n");
    assert.equal(shown.note, "");
    await page.close();
  });

  test("Stop ends the session where the page is not isolated, and a new one starts", async () => {
    const page = await openRepl(plainUrl());
    assert.equal(await page.evaluate(() => self.crossOriginIsolated), false);
    await typeLine(page, "def {spin} (\\ {n} {spin (+ n 1)})");
    await page.fill("#line", "spin 0");
    await page.press("#line", "Enter");
    await page.waitForTimeout(300);
    await page.keyboard.press("Control+c");
    await page.waitForFunction(promptShown);
    await typeLine(page, "spin");
    const shown = await screenText(page);
    assert.match(shown.note, /^Stopped: .*a new one starts/);
    assert.equal(shown.stdout, banner + "ok\n\n" + banner + "\n");
    assert.equal(shown.stderr, "Unknown/Invalid Symbol: Unbound Symbol 'spin'");
    await page.close();
  });

  // No program reaches past the browser's own stack under the page's bound on levels, now that
  // values of any depth are released, copied, compared and printed in constant stack. The
  // engine's error is made here instead, from the page's flag as the module asks for it in the
  // middle of an evaluation that has changed the session already, as the engine would throw it.
  test("a line the browser's own stack cannot take is undone, and the session goes on", async () => {
    const page = await openRepl();
    await typeLine(page, "def {x} 7");
    await typeLine(page, "def {f} (\\ {n} {if (== n 0) {0} {f (- n 1)}})");
    for (const worker of page.workers()) { // the session's and the playground's
      await worker.evaluate(() => {
        const asked = vorx.stopRequested;
        vorx.stopRequested = () => {
          vorx.stopRequested = asked;
          throw new RangeError("Maximum call stack size exceeded");
        };
      });
    }
    await typeLine(page, "(def {x} 8) (f 100000)");
    await typeLine(page, "x");
    await typeLine(page, "f 100000");
    const shown = await screenText(page);
    assert.match(shown.note, /the entry was undone/);
    assert.equal(shown.stdout, banner + "ok\nok\n\n7\n0\n"); // the undone line ends as a line
    assert.equal(shown.stderr, "");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("exit ends the session with its status, and a new one starts", async () => {
    const page = await openRepl();
    await typeLine(page, "exit -2");
    const shown = await screenText(page);
    assert.equal(shown.note, "vorx exited with status 254; a new session starts.\n");
    assert.equal(shown.stdout, banner + banner);
    await page.close();
  });

  test("index.html?code= runs the program at load, and the page links to its session", async () => {
    const code = "def {sq} (\\ {x} {* x x})\nsq 12\n(join {1 2}\n  {3})\nhead {}";
    const page = await openRepl(isolatedUrl() + "?code=" + encodeURIComponent(code));
    await page.waitForFunction(() => document.getElementById("term").textContent.includes("Syntax Error"));
    await page.waitForFunction(promptShown);
    const shown = await screenText(page);
    assert.equal(shown.stdout, banner + "ok\n144\n{1 2 3}\n\n");
    assert.equal(shown.stderr, "Syntax Error: head Expected 1 or more arguments got 0");
    assert.equal(shown.echo, code + "\n");
    await typeLine(page, "sq 3");
    await page.click("#link");
    const link = new URL(await page.inputValue("#link-text"));
    assert.equal(link.searchParams.get("code"), code + "\nsq 3");
    if (shots) {
      await page.screenshot({ path: path.join(shots, "repl.png") });
    }
    await page.close();
  });
});

// ---- the grammar playground ---------------------------------------------------------------------

async function openPlayground(query) {
  const page = await browser.newPage();
  await page.goto(isolatedUrl() + query);
  await page.waitForFunction(() => document.getElementById("rule").options.length > 0);
  if (await page.isHidden("#playground")) {
    await page.click("#tab-playground");
  }
  return page;
}

async function setTexts(page, grammar, input) {
  await page.fill("#grammar", grammar);
  await page.fill("#input", input);
  await page.waitForFunction(
    ([g, i]) => document.getElementById("trace").dataset.for === g + "\u0000" + i, [grammar, input]);
}

describe("the grammar playground", () => {
  const grammar = "number : /[0-9]+/ ;\nsum : <number> ('+' <number>)* ;";

  test("a grammar and an input give the tree, drawn with rule names and matched texts", async () => {
    const page = await openPlayground("?grammar=" + encodeURIComponent(grammar) + "&rule=sum&input=" + encodeURIComponent("1+23"));
    await page.waitForSelector("#tree svg");
    const labels = await page.$$eval("#tree svg text", (ts) => ts.map((t) => t.textContent));
    assert.deepEqual(labels, [">", "number|regex", '"1"', "char", '"+"', "number|regex", '"23"']);
    assert.equal(await page.$$eval("#tree svg line", (ls) => ls.length), 3);
    assert.equal(await page.$eval("#rule", (r) => r.value), "sum");
    assert.deepEqual(await page.$$eval("#rule option", (os) => os.map((o) => o.value)), ["number", "sum"]);
    assert.match(await page.textContent("#tree-text"), /number\|regex:1:3 '23'/);
    assert.equal(await page.textContent("#trace"),
      'sum 1:1\n  number 1:1 matched "1"\n  number 1:3 matched "23"\nsum 1:1 matched "1+23"\n');
    assert.equal(await page.textContent("#problems"), "None found.");
    if (shots) {
      await page.screenshot({ path: path.join(shots, "playground.png"), fullPage: true });
    }
    await page.close();
  });

  test("an input that does not parse gives the error with its place marked", async () => {
    const whole = "number : /[0-9]+/ ;\nsum : /^/ <number> ('+' <number>)* /$/ ;";
    const page = await openPlayground("?grammar=" + encodeURIComponent(whole) + "&rule=sum&input=" + encodeURIComponent("1+2+x"));
    await page.waitForFunction(() => !document.getElementById("parse-error").hidden);
    assert.equal(await page.textContent("#parse-error"), "<input>:1:5: error: expected one or more of one of '0123456789' at 'x'\n");
    assert.equal(await page.textContent("#input-marks mark"), "x");
    assert.equal(await page.$eval("#input-marks", (m) => m.firstChild.textContent), "1+2+");
    assert.equal(await page.$$eval("#tree svg", (s) => s.length), 0);
    await page.close();
  });

  test("a long parse: its trace is cut, and a tree too large to draw is given as text", async () => {
    const many = "item : 'a' ;\nlist : <item>* ;";
    const page = await openPlayground("?grammar=" + encodeURIComponent(many) + "&rule=list&input=" + "a".repeat(3000));
    await page.waitForFunction(() => document.getElementById("trace").textContent !== "");
    // 4,000 steps: the list entered, then 1,999 items entered and matched, each on one line.
    const lines = (await page.textContent("#trace")).split("\n");
    assert.equal(lines[0], "list 1:1");
    assert.equal(lines[1], '  item 1:1 matched "a"');
    assert.equal(lines[lines.length - 3], '  item 1:1999 matched "a"');
    assert.equal(lines[lines.length - 2], "… (cut here)");
    assert.equal(await page.textContent("#tree .message"), "A tree of 3001 nodes is too large to draw; its text is below.");
    assert.match(await page.textContent("#tree-text"), /^> \n  item\|char:1:1 'a'\n(.*\n){2998}  item\|char:1:3000 'a'\n$/);
    await page.close();
  });

  test("the grammar's problems are listed, and the link gives the page as it stands", async () => {
    const page = await openPlayground("");
    await setTexts(page, "a : <b> 'x' | 'y' ;\nc : <c> 'z' | 'z' ;", "yx");
    const problems = await page.$$eval("#problems li", (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(problems, [
      "<mpca_lang>:1:5: error: rule 'b' is used but never defined",
      "<mpca_lang>:2:5: error: rule 'c' is left-recursive: c -> c",
    ]);
    await page.click("#link");
    const link = new URL(await page.inputValue("#link-text"));
    assert.equal(link.searchParams.get("grammar"), "a : <b> 'x' | 'y' ;\nc : <c> 'z' | 'z' ;");
    assert.equal(link.searchParams.get("input"), "yx");
    assert.equal(link.searchParams.get("rule"), "a");
    await page.close();
  });
});
