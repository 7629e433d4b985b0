// Counts tokens of the corpus report's texts (<name>.in, .head, .content in the
// directory given) with the o200k_base and cl100k_base vocabularies, and prints the
// tokens each strategy removes per item and in total.
//   node count_tokens.mjs <dir>      (js-tiktoken resolved from NODE_PATH)
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.resolve(process.env.NODE_PATH ?? ".", "x.js"));
const { Tiktoken } = require("js-tiktoken/lite");
const vocabularies = {
  o200k: new Tiktoken(require("js-tiktoken/ranks/o200k_base")),
  cl100k: new Tiktoken(require("js-tiktoken/ranks/cl100k_base")),
};

const dir = process.argv[2];
const names = fs.readdirSync(dir).filter((f) => f.endsWith(".in")).map((f) => f.slice(0, -3)).sort();
const count = (enc, file) => enc.encode(fs.readFileSync(path.join(dir, file), "utf8"), "all").length;

const header = ["item".padEnd(18)];
for (const v of Object.keys(vocabularies)) header.push(`${v} in`.padStart(10), "-head".padStart(8), "-content".padStart(9));
console.log(header.join(" "));
const totals = {};
for (const name of names) {
  const row = [name.padEnd(18)];
  for (const [v, enc] of Object.entries(vocabularies)) {
    const input = count(enc, `${name}.in`);
    const head = input - count(enc, `${name}.head`);
    const content = input - count(enc, `${name}.content`);
    totals[v] ??= [0, 0, 0];
    totals[v][0] += input;
    totals[v][1] += head;
    totals[v][2] += content;
    row.push(String(input).padStart(10), String(head).padStart(8), String(content).padStart(9));
  }
  console.log(row.join(" "));
}
const total = ["total".padEnd(18)];
for (const t of Object.values(totals)) total.push(...t.map((n, i) => String(n).padStart(i ? (i === 1 ? 8 : 9) : 10)));
console.log(total.join(" "));
