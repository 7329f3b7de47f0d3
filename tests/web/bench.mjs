// Times of the site in headless Chromium against the native binary, in one run: the page's load
// until its prompt shows, and fib 25 evaluated at the prompt (the median of several, each timed in
// the page from Enter to the next prompt, after a first run that warms the compiler up) against the same evaluation in the native binary (the
// median of as many runs, each the time of a run with fib 25 less the time of one without).
// Usage: node tests/web/bench.mjs [RUNS]; VORX_SITE, VORX_BIN and CHROMIUM as for the tests.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const site = process.env.VORX_SITE || path.join(root, "build/web");
const vorx = process.env.VORX_BIN || path.join(root, "build/release/src/vorx");
const runs = Number(process.argv[2] || 7);
const fib = "def {fib} (\\ {n} {if (< n 2) {n} {+ (fib (- n 1)) (fib (- n 2))}})";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = http.createServer((req, res) => {
  const file = path.join(site, new URL(req.url, "http://x").pathname);
  const type = { ".wasm": "application/wasm", ".js": "text/javascript", ".html": "text/html", ".css": "text/css" }[path.extname(file)];
  if (!fs.existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Type": type || "application/octet-stream",
    "Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp" });
  res.end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/index.html`;
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"] });

const loads = [];
const pageTimes = [];
for (let k = 0; k < runs; k++) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => !document.getElementById("promptline").hidden);
  loads.push(await page.evaluate(() => performance.now()));
  await page.fill("#line", fib);
  await page.press("#line", "Enter");
  await page.waitForFunction(() => !document.getElementById("promptline").hidden);
  // The module's code is compiled by the browser's baseline compiler first, and by its optimising
  // compiler as it runs: the first run warms it up, the second is timed.
  for (let warm = 0; warm < 2; warm++) {
  await page.fill("#line", "fib 25");
  const t = await page.evaluate(() => new Promise((resolve) => {
    const line = document.getElementById("line");
    const start = performance.now();
    const seen = new MutationObserver(() => {
      if (!document.getElementById("promptline").hidden) {
        seen.disconnect();
        resolve(performance.now() - start);
      }
    });
    seen.observe(document.getElementById("promptline"), { attributes: true });
    line.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  }));
  if (warm === 1) {
    pageTimes.push(t);
  }
  }
  await page.close();
}
await browser.close();
server.close();

const nativeTimes = [];
const time = (input) => {
  const start = process.hrtime.bigint();
  spawnSync(vorx, [], { input });
  return Number(process.hrtime.bigint() - start) / 1e6;
};
for (let k = 0; k < runs; k++) {
  nativeTimes.push(time(fib + "\nfib 25\n") - time(fib + "\n"));
}
const wasmBytes = fs.readdirSync(site).filter((f) => /\.(wasm|js)$/.test(f))
  .reduce((sum, f) => sum + fs.statSync(path.join(site, f)).size, 0);
console.log(`load to prompt: ${median(loads).toFixed(0)} ms (median of ${runs})`);
console.log(`fib 25 in the page: ${median(pageTimes).toFixed(1)} ms; native: ${median(nativeTimes).toFixed(1)} ms; ratio ${(median(pageTimes) / median(nativeTimes)).toFixed(2)}`);
console.log(`wasm and scripts: ${wasmBytes} bytes`);
