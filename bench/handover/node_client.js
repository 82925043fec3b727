// N requests one after another on a kept-alive connection (http.Agent with
// keepAlive), while pressure.py keeps another client waiting: how many fail.
const http = require('http');
const n = Number(process.argv[2]);
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
let failed = 0;
function one(i) {
  if (i === n) {
    console.log(`node: ${failed} of ${n} requests failed`);
    agent.destroy();
    return;
  }
  const req = http.get({host: '127.0.0.1', port: 9999, path: '/index.html', agent}, (res) => {
    res.resume();
    res.on('end', () => one(i + 1));
  });
  req.on('error', () => { failed += 1; one(i + 1); });
}
one(0);
