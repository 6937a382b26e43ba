// Registers for real-time attendance events with node-zklib, an independent
// client of the terminal protocol, and prints the first punch it is told of
// as "USER-ID yyyy-MM-dd HH:mm:ss" ("ready" first, once registered). Over
// UDP it listens as node-zklib does for older firmware's short events.
//   node realtime.js NODE_MODULES HOST PORT [tcp|udp]
'use strict';
const path = require('path');
const [modules, host, port, transport = 'tcp'] = process.argv.slice(2);
const Client = require(path.join(modules, 'node-zklib', transport === 'udp' ? 'zklibudp' : 'zklibtcp'));

const two = (n) => String(n).padStart(2, '0');
const moment = (t) =>
  `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;

async function main() {
  const client = transport === 'udp' ? new Client(host, Number(port), 5000, 0) : new Client(host, Number(port), 5000);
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
