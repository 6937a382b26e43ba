// Registers for real-time attendance events with node-zklib, an independent
// client of the terminal protocol, and prints the first punch it is told of
// as "USER-ID yyyy-MM-dd HH:mm:ss" ("ready" first, once registered).
//   node realtime.js NODE_MODULES HOST PORT
'use strict';
const path = require('path');
const [modules, host, port] = process.argv.slice(2);
const TCP = require(path.join(modules, 'node-zklib', 'zklibtcp'));

const two = (n) => String(n).padStart(2, '0');
const moment = (t) =>
  `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;

async function main() {
  const client = new TCP(host, Number(port), 5000);
  await client.createSocket();
  await client.connect();
  const got = new Promise((resolve) => client.getRealTimeLogs((log) => resolve(log)));
  process.stdout.write('ready\n');
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error('no event within 10 s')), 10000));
  const log = await Promise.race([got, timeout]);
  process.stdout.write(`${log.userId} ${moment(log.attTime)}\n`);
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write('realtime: ' + (e && (e.message || e.toString())) + '\n');
  process.exit(1);
});
