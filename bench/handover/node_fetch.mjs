// N fetch() calls one after another, each body read before the next, while
// pressure.py keeps another client waiting: how many fail. fetch keeps its own
// pool and opens a second connection when the last one is not back in it yet.
const n = Number(process.argv[2]);
let failed = 0;
for (let i = 0; i < n; ++i) {
  try {
    await (await fetch('http://127.0.0.1:9999/index.html')).arrayBuffer();
  } catch (e) {
    failed += 1;
  }
}
console.log(`node fetch: ${failed} of ${n} requests failed`);
