// The page reads /metrics every 2 s, keeps the last 10 minutes of samples in memory
// and draws latency percentiles from the histogram buckets' differences over 30 s.
// Figures carry their exact value in data-value for tests and screen readers.

#include "metrics/status_page.hpp"

namespace quorvane::metrics {
namespace {

// The raw literal lets the script's regex backslashes and quotes reach the browser unchanged; it
// ends at the first closing parenthesis followed by html and a quote, so the page must not contain
// that sequence. In the script, render() picks its base sample before pushing the new one, so the
// entry 15 from the end is 15 ticks of 2 s old. quantile() subtracts the base's cumulative counts
// and interpolates: with 10 observations up to 0.1 s and 30 up to 0.2 s, the p50 rank is 15,
// giving 0.1 + 0.1 * 5/20 = 0.125 s. A rank in the +Inf bucket yields the last finite bound.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>quorvane status</title>
<style>
:root{--bg:#f6f7f9;--card:#fff;--fg:#1b1f24;--muted:#5b6470;--line:#d9dde3;--accent:#1f6feb;--accent2:#b35900;--good:#1a7f37;--warn:#9a6700;--bad:#cf222e}
@media (prefers-color-scheme:dark){:root{--bg:#0d1117;--card:#161b22;--fg:#e6edf3;--muted:#9198a1;--line:#30363d;--accent:#58a6ff;--accent2:#f0883e;--good:#3fb950;--warn:#d29922;--bad:#f85149}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
header{display:flex;flex-wrap:wrap;align-items:center;gap:12px;padding:14px 20px;border-bottom:1px solid var(--line)}
h1{font-size:18px;margin:0 12px 0 0}
h2{font-size:13px;font-weight:600;text-transform:uppercase;letter-spacing:.04em;color:var(--muted);margin:0 0 8px}
main{display:grid;grid-template-columns:repeat(auto-fit,minmax(260px,1fr));gap:14px;padding:16px 20px;max-width:1280px}
section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:14px 16px}
section.wide{grid-column:span 2}
@media (max-width:620px){section.wide{grid-column:span 1}}
dl{margin:0;display:grid;grid-template-columns:1fr auto;gap:4px 12px}
dt{color:var(--muted)}
dd{margin:0;text-align:right;font-variant-numeric:tabular-nums;font-weight:600}
.big{font-size:30px;font-weight:700;font-variant-numeric:tabular-nums;line-height:1.1}
.sub{color:var(--muted);font-size:13px}
.bar{display:flex;height:10px;border-radius:5px;overflow:hidden;background:var(--line);margin:10px 0 8px}
.bar span{display:block;height:100%}
#bar-local{background:var(--good)}#bar-forwarded{background:var(--accent)}
.pill{display:inline-block;padding:2px 10px;border-radius:999px;font-weight:600;font-size:13px;border:1px solid currentColor}
.up{color:var(--good)}.skipped{color:var(--bad)}.idle{color:var(--muted)}
svg{width:100%;height:90px;display:block}
svg .grid{stroke:var(--line);stroke-width:1}
svg .p50{fill:none;stroke:var(--accent);stroke-width:2}
svg .p95{fill:none;stroke:var(--accent2);stroke-width:2;stroke-dasharray:4 3}
.legend{font-size:12px;color:var(--muted)}
.legend b{font-weight:600}.k50{color:var(--accent)}.k95{color:var(--accent2)}
button{font:inherit;padding:5px 12px;border-radius:6px;border:1px solid var(--line);background:var(--card);color:var(--fg);cursor:pointer}
button:focus-visible,a:focus-visible{outline:3px solid var(--accent);outline-offset:2px}
#state{color:var(--muted);font-size:13px}
#state.error{color:var(--bad)}
ul{margin:6px 0 0;padding-left:18px}
</style>
</head>
<body>
<header>
<h1>quorvane</h1>
<span id="version" class="sub"></span>
<span class="sub">up <b id="uptime" data-value="0">–</b></span>
<button id="pause" type="button" aria-pressed="false">Pause updates</button>
<button id="refresh" type="button">Refresh now</button>
<span id="state" role="status" aria-live="polite">loading…</span>
</header>
<main>
<section aria-labelledby="h-req">
<h2 id="h-req">Requests</h2>
<div class="big" id="requests-total" data-value="0">0</div>
<div class="sub">chat requests accepted</div>
<div class="bar" role="img" aria-label="kept local versus forwarded"><span id="bar-local" style="width:0"></span><span id="bar-forwarded" style="width:0"></span></div>
<dl>
<dt>kept local</dt><dd id="requests-local" data-value="0">0</dd>
<dt>forwarded</dt><dd id="requests-forwarded" data-value="0">0</dd>
<dt>refused</dt><dd id="refusals" data-value="0">0</dd>
<dt>passed through</dt><dd id="passthrough" data-value="0">0</dd>
<dt>open connections</dt><dd id="connections" data-value="0">0</dd>
</dl>
</section>
<section aria-labelledby="h-tok">
<h2 id="h-tok">Tokens saved</h2>
<div class="big" id="tokens-saved" data-value="0">0</div>
<div class="sub">tokens that did not go upstream</div>
<dl>
<dt>by compression <span class="sub">(bytes ÷ 4)</span></dt><dd id="tokens-compression" data-value="0">0</dd>
<dt>by the cache</dt><dd id="tokens-cache" data-value="0">0</dd>
<dt>by local answers</dt><dd id="tokens-local" data-value="0">0</dd>
<dt>upstream used</dt><dd id="tokens-upstream" data-value="0">0</dd>
</dl>
</section>
<section aria-labelledby="h-model">
<h2 id="h-model">Local model</h2>
<p><span id="model-state" class="pill idle" data-value="idle">not asked yet</span></p>
<dl>
<dt>classified by the model</dt><dd id="class-model" data-value="0">0</dd>
<dt>by keywords</dt><dd id="class-keywords" data-value="0">0</dd>
<dt>reused</dt><dd id="class-reused" data-value="0">0</dd>
<dt>skipped</dt><dd id="class-skipped" data-value="0">0</dd>
<dt>local answers</dt><dd id="local-answers" data-value="0">0</dd>
<dt>local answers sent upstream</dt><dd id="local-fallbacks" data-value="0">0</dd>
</dl>
</section>
<section class="wide" aria-labelledby="h-up">
<h2 id="h-up">Upstream time to head</h2>
<svg id="chart-upstream" role="img" aria-label="upstream latency, last minutes" viewBox="0 0 600 90" preserveAspectRatio="none"></svg>
<div class="legend"><b class="k50">p50</b> <span id="upstream-p50" data-value="">–</span> · <b class="k95">p95</b> <span id="upstream-p95" data-value="">–</span> · over the last 30 s (idle: since start); chart: up to 10 min</div>
</section>
<section class="wide" aria-labelledby="h-lm">
<h2 id="h-lm">Local model call time</h2>
<svg id="chart-model" role="img" aria-label="local model latency, last minutes" viewBox="0 0 600 90" preserveAspectRatio="none"></svg>
<div class="legend"><b class="k50">p50</b> <span id="model-p50" data-value="">–</span> · <b class="k95">p95</b> <span id="model-p95" data-value="">–</span> · over the last 30 s</div>
</section>
<section aria-labelledby="h-guard">
<h2 id="h-guard">Guard</h2>
<div class="big" id="guard-findings" data-value="0">0</div>
<div class="sub">secrets found (redacted or blocked)</div>
<ul id="guard-rules"></ul>
</section>
<section aria-labelledby="h-ops">
<h2 id="h-ops">Health</h2>
<dl>
<dt>dropped log lines</dt><dd id="log-dropped" data-value="0">0</dd>
<dt>upstream errors (5xx, failed)</dt><dd id="upstream-errors" data-value="0">0</dd>
<dt>proxy overhead p50</dt><dd id="overhead-p50" data-value="">–</dd>
<dt>cache hits / misses</dt><dd id="cache" data-value="0">0 / 0</dd>
</dl>
</section>
</main>
<script>
"use strict";
const HISTORY = 300, WINDOW = 15;  // samples of 2 s: 10 minutes kept, 30 s per percentile
const history = [];
let paused = false, timer = null;
const $ = (id) => document.getElementById(id);

function parse(text) {
  const series = [];
  for (const line of text.split("\n")) {
    if (!line || line[0] === "#") continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)/.exec(line);
    if (!m) continue;
    const labels = {};
    if (m[3]) for (const l of m[3].matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) labels[l[1]] = l[2];
    series.push({name: m[1], labels, value: parseFloat(m[4])});
  }
  return series;
}
function sum(series, name, match) {
  let total = 0;
  for (const s of series) {
    if (s.name !== name) continue;
    let ok = true;
    for (const k in (match || {})) {
      const want = match[k];
      if (Array.isArray(want) ? !want.includes(s.labels[k]) : s.labels[k] !== want) { ok = false; break; }
    }
    if (ok) total += s.value;
  }
  return total;
}
function buckets(series, name) {
  return series.filter((s) => s.name === name + "_bucket")
      .map((s) => ({le: s.labels.le === "+Inf" ? Infinity : parseFloat(s.labels.le), n: s.value}))
      .sort((a, b) => a.le - b.le);
}
// The q-quantile of the observations between two cumulative bucket lists.
function quantile(now, before, q) {
  if (!now.length) return null;
  const diff = now.map((b, i) => ({le: b.le, n: b.n - (before ? before[i].n : 0)}));
  const total = diff[diff.length - 1].n;
  if (total <= 0) return null;
  const rank = q * total;
  let prevLe = 0, prevN = 0;
  for (const b of diff) {
    if (b.n >= rank) {
      if (b.le === Infinity) return prevLe;
      return prevLe + (b.le - prevLe) * ((rank - prevN) / Math.max(b.n - prevN, 1e-9));
    }
    prevLe = b.le; prevN = b.n;
  }
  return prevLe;
}
const fmtInt = (n) => Math.round(n).toLocaleString("en-US");
function fmtTime(s) {
  if (s === null || s === undefined) return "–";
  if (s < 0.001) return (s * 1e6).toFixed(0) + " µs";
  if (s < 1) return (s * 1e3).toFixed(s < 0.01 ? 2 : 0) + " ms";
  return s.toFixed(2) + " s";
}
function fmtUptime(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return d ? d + "d " + h + "h" : h ? h + "h " + m + "m" : m + "m " + Math.floor(s % 60) + "s";
}
function put(id, value, text) {
  const el = $(id);
  el.dataset.value = value === null ? "" : String(value);
  el.textContent = text !== undefined ? text : fmtInt(value);
}
function chart(id, key) {
  const svg = $(id), w = 600, h = 90;
  const points = history.map((s, i) => s[key]);
  const max = Math.max(0.001, ...points.flat().filter((v) => v !== null));
  // The time axis grows with the samples up to 10 minutes (at least one minute).
  const span = Math.min(HISTORY, Math.max(history.length, 30));
  const x = (i) => w - (history.length - 1 - i) * (w / (span - 1));
  const y = (v) => h - 4 - (v / max) * (h - 10);
  const path = (which) => points.map((p, i) => p[which] === null ? "" : (x(i).toFixed(1) + "," + y(p[which]).toFixed(1))).filter(Boolean).join(" ");
  svg.innerHTML = '<line class="grid" x1="0" x2="600" y1="' + y(max / 2) + '" y2="' + y(max / 2) + '"/>' +
      '<polyline class="p50" points="' + path(0) + '"/><polyline class="p95" points="' + path(1) + '"/>' +
      '<text x="4" y="12" font-size="11" fill="currentColor" opacity=".6">' + fmtTime(max) + '</text>';
}
function render(series) {
  const chat = (routes) => sum(series, "quorvane_chat_requests_total", {route: routes});
  const local = chat(["local_only", "cached"]);
  const forwarded = chat(["remote_only", "local_then_remote", "unrouted"]);
  const total = local + forwarded;
  put("requests-total", total); put("requests-local", local); put("requests-forwarded", forwarded);
  $("bar-local").style.width = (total ? 100 * local / total : 0) + "%";
  $("bar-forwarded").style.width = (total ? 100 * forwarded / total : 0) + "%";
  put("refusals", sum(series, "quorvane_refusals_total"));
  put("passthrough", sum(series, "quorvane_passthrough_requests_total"));
  put("connections", sum(series, "quorvane_open_connections"));
  const tokens = (by) => sum(series, "quorvane_gen_ai_client_token_usage_total", {answered_by: by});
  const compressed = Math.max(0, sum(series, "quorvane_compression_bytes_total", {stage: "before"}) -
      sum(series, "quorvane_compression_bytes_total", {stage: "after"})) / 4;
  const cache = tokens("cache"), byLocal = tokens("local");
  put("tokens-compression", Math.round(compressed)); put("tokens-cache", cache); put("tokens-local", byLocal);
  put("tokens-upstream", tokens("upstream")); put("tokens-saved", Math.round(compressed) + cache + byLocal);
  const cls = (src) => sum(series, "quorvane_classifications_total", {source: src});
  put("class-model", cls("model")); put("class-keywords", cls("keywords"));
  put("class-reused", cls("reused")); put("class-skipped", cls("skipped"));
  const answers = sum(series, "quorvane_local_answers_total"), fell = sum(series, "quorvane_local_answer_fallbacks_total");
  put("local-answers", answers); put("local-fallbacks", fell);
  const state = $("model-state");
  // Up: the model answered a classification lately (or, idle, the last time it was
  // asked); failing: it was asked and the keywords answered instead.
  const skipped = sum(series, "quorvane_local_model_skipped") > 0;
  const calls = sum(series, "quorvane_local_model_duration_seconds_count"), byModel = cls("model");
  const then = history.length >= WINDOW ? history[history.length - WINDOW] : history[0];
  const newCalls = calls - (then ? then.calls : 0), newModel = byModel - (then ? then.byModel : 0);
  const failing = newCalls > 0 ? newModel === 0 : calls > 0 && byModel === 0;
  const mode = skipped ? "skipped" : calls === 0 ? "idle" : failing ? "failing" : "up";
  state.className = "pill " + (mode === "failing" ? "skipped" : mode); state.dataset.value = mode;
  state.textContent = {skipped: "skipped after a failure", idle: "not asked yet", failing: "failing: keywords answer", up: "up"}[mode];
  const findings = sum(series, "quorvane_guard_findings_total");
  put("guard-findings", findings);
  const rules = {};
  for (const s of series) if (s.name === "quorvane_guard_findings_total" && s.value > 0) rules[s.labels.rule] = (rules[s.labels.rule] || 0) + s.value;
  $("guard-rules").innerHTML = Object.entries(rules).sort((a, b) => b[1] - a[1]).slice(0, 5)
      .map(([r, n]) => "<li>" + r.replace(/[<&]/g, "") + ": " + fmtInt(n) + "</li>").join("");
  put("log-dropped", sum(series, "quorvane_log_lines_dropped_total"));
  put("upstream-errors", sum(series, "quorvane_upstream_responses_total", {class: ["5xx", "failed"]}));
  const hits = sum(series, "quorvane_cache_lookups_total", {result: "hit"}), misses = sum(series, "quorvane_cache_lookups_total", {result: "miss"});
  put("cache", hits, fmtInt(hits) + " / " + fmtInt(misses));
  const up = sum(series, "quorvane_uptime_seconds");
  put("uptime", Math.floor(up), fmtUptime(up));
  const build = series.find((s) => s.name === "quorvane_build_info");
  $("version").textContent = build ? "v" + build.labels.version : "";

  const sample = {calls, byModel, up: buckets(series, "quorvane_upstream_head_seconds"), model: buckets(series, "quorvane_local_model_duration_seconds"),
                  over: buckets(series, "quorvane_proxy_overhead_seconds")};
  const base = history.length >= WINDOW ? history[history.length - WINDOW] : history[0];
  // Over the last 30 s; when nothing was observed in them, since the start.
  const pct = (key) => [0.5, 0.95].map((q) => {
    const recent = quantile(sample[key], base && base[key], q);
    return recent !== null ? recent : quantile(sample[key], null, q);
  });
  sample.upQ = pct("up"); sample.modelQ = pct("model"); sample.overQ = pct("over");
  history.push(sample);
  if (history.length > HISTORY) history.shift();
  put("upstream-p50", sample.upQ[0], fmtTime(sample.upQ[0])); put("upstream-p95", sample.upQ[1], fmtTime(sample.upQ[1]));
  put("model-p50", sample.modelQ[0], fmtTime(sample.modelQ[0])); put("model-p95", sample.modelQ[1], fmtTime(sample.modelQ[1]));
  put("overhead-p50", sample.overQ[0], fmtTime(sample.overQ[0]));
  chart("chart-upstream", "upQ"); chart("chart-model", "modelQ");
}
async function tick() {
  try {
    const response = await fetch("/metrics", {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    render(parse(await response.text()));
    $("state").className = ""; $("state").textContent = "updated " + new Date().toLocaleTimeString();
    document.body.dataset.loaded = "true";
  } catch (error) {
    $("state").className = "error"; $("state").textContent = "cannot read /metrics: " + error.message;
  }
}
function schedule() { clearInterval(timer); if (!paused) timer = setInterval(tick, 2000); }
$("pause").addEventListener("click", () => {
  paused = !paused; $("pause").setAttribute("aria-pressed", String(paused));
  $("pause").textContent = paused ? "Resume updates" : "Pause updates"; schedule();
});
$("refresh").addEventListener("click", tick);
tick(); schedule();
</script>
</body>
</html>
)html";

}  // namespace

// The view points into a string literal with static storage, so it stays valid for the whole run,
// nothing is copied or freed, and concurrent callers can share it because the text never changes.
// Its length is computed at compile time and leaves out the terminating null. kPage has internal
// linkage, so other source files reach the page through this function.
std::string_view status_page_html() { return kPage; }

}  // namespace quorvane::metrics
