// Reads an emulated terminal with another independent client of the terminal
// protocol (zkteco-js or zklib-js, whose classes share one interface), and
// prints the terminal's clock on the first line ("clock yyyy-MM-dd HH:mm:ss")
// and its records as record lines after it.
//   node read-any.js NODE_MODULES PACKAGE HOST PORT ADDRESS
'use strict';
const path = require('path');
const [modules, pkg, host, port, address] = process.argv.slice(2);
const Client = require(path.join(modules, pkg));

const two = (n) => String(n).padStart(2, '0');
const line = (card, t) =>
  Number(address).toString(16).toUpperCase().padStart(2, '0') + String(card).padStart(6, '0') +
  two(t.getFullYear() % 100) + two(t.getMonth() + 1) + two(t.getDate()) + two(t.getHours()) + two(t.getMinutes());
const stamp = (t) => `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;

async function main() {
  const log = console.log;
  console.log = () => {}; // some clients talk on stdout
  const client = new Client(host, Number(port), 5000, 5200);
  await client.createSocket();
  // What clients ask at connect: each must be answered.
  for (const ask of ['getInfo', 'getSerialNumber', 'getDeviceVersion', 'getDeviceName', 'getPlatform', 'getOS', 'getPIN', 'getFaceOn', 'getSSR', 'getFirmware'])
    if (typeof client[ask] === 'function') await client[ask]();
  const clock = await client.getTime();
  const users = await client.getUsers();
  const cardOf = new Map();
  for (const u of users.data) if (Number(u.cardno)) cardOf.set(String(u.userId), u.cardno);
  const got = await client.getAttendances();
  await client.disconnect();
  console.log = log;
  // The two clients name the fields differently.
  const lines = got.data.map((r) => {
    const id = String(r.deviceUserId ?? r.user_id);
    return line(cardOf.get(id) ?? id, new Date(r.recordTime ?? r.record_time));
  });
  process.stdout.write(`clock ${stamp(new Date(clock))}\n` + lines.join('\n') + (lines.length ? '\n' : ''));
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write('read-any: ' + (e && (e.message || JSON.stringify(e))) + '\n');
  process.exit(1);
});
