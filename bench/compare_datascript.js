// The people queries q1, q4 and agg of bench/query_bench over DataScript, for
// bench/compare_bench.py: loads the people of a JSON-lines file (bench/people_gen) into a
// DataScript database and prints, as one JSON object, the median milliseconds of each query and
// its row count.
//
//   node compare_datascript.js PEOPLE.jsonl REPEATS
//
// DataScript is found through NODE_PATH (the bench installs it under the build directory).
"use strict";

const fs = require("fs");
const readline = require("readline");
const d = require("datascript");

const QUERIES = {
  q1: '[:find ?e :where [?e "name" "Ivan"]]',
  q4: '[:find ?e ?l ?a :where [?e "name" "Ivan"] [?e "last-name" ?l] [?e "age" ?a] [?e "sex" "male"]]',
  agg: '[:find ?n (count ?e) (avg ?a) :where [?e "name" ?n] [?e "age" ?a]]',
};

async function load(path) {
  const datoms = [];
  const lines = readline.createInterface({ input: fs.createReadStream(path), crlfDelay: Infinity });
  for await (const line of lines) {
    if (line === "") continue;
    const p = JSON.parse(line);
    datoms.push([p.id, "name", p.name]);
    datoms.push([p.id, "last-name", p["last-name"]]);
    datoms.push([p.id, "sex", p.sex]);
    datoms.push([p.id, "age", p.age]);
    datoms.push([p.id, "salary", p.salary]);
    for (const f of p.follows) datoms.push([p.id, "follows", f]);
  }
  const schema = { follows: { ":db/cardinality": ":db.cardinality/many", ":db/valueType": ":db.type/ref" } };
  return d.init_db(datoms, schema);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const [path, repeatsText] = process.argv.slice(2);
  const repeats = Number(repeatsText || "5");
  const db = await load(path);
  const out = {};
  for (const [name, q] of Object.entries(QUERIES)) {
    let rows = d.q(q, db).length;  // one untimed run first
    const times = [];
    for (let i = 0; i < repeats; ++i) {
      const start = process.hrtime.bigint();
      rows = d.q(q, db).length;
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    out[name] = { ms: median(times), rows };
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
