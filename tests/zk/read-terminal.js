// Reads an emulated terminal with node-zklib, an independent client of the
// terminal protocol, and prints its records as record lines (address, card,
// yyMMddHHmm), one per line, for comparison with the terminal's record file.
//   node read-terminal.js NODE_MODULES HOST PORT tcp|udp ADDRESS
'use strict';
const path = require('path');
const [modules, host, port, transport, address] = process.argv.slice(2);
const TCP = require(path.join(modules, 'node-zklib', 'zklibtcp'));
const UDP = require(path.join(modules, 'node-zklib', 'zklibudp'));

const two = (n) => String(n).padStart(2, '0');
const line = (card, t) =>
  Number(address).toString(16).toUpperCase().padStart(2, '0') + String(card).padStart(6, '0') +
  two(t.getFullYear() % 100) + two(t.getMonth() + 1) + two(t.getDate()) + two(t.getHours()) + two(t.getMinutes());

async function main() {
  const client = transport === 'udp' ? new UDP(host, Number(port), 5000, 0) : new TCP(host, Number(port), 5000);
  await client.createSocket();
  await client.connect();
  let cardOf = new Map();
  if (transport === 'tcp') {
    // Newer terminals: the user's card number where the user has one.
    const users = await client.getUsers();
    if (users.err) throw users.err;
    for (const u of users.data) if (u.cardno) cardOf.set(String(u.userId), u.cardno);
  }
  const got = await client.getAttendances();
  if (got.err) throw got.err;
  await client.disconnect();
  const lines = got.data.map((r) => line(cardOf.get(String(r.deviceUserId)) ?? r.deviceUserId, r.recordTime));
  process.stdout.write(lines.join('\n') + (lines.length ? '\n' : ''));
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write('read-terminal: ' + (e && (e.message || e.toString())) + '\n');
  process.exit(1);
});
