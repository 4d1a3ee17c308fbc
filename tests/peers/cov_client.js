// A BACnet/IP client on the loopback interface for the daemon tests of
// object reads and change-of-value subscriptions, built on the pinned
// @bacnet-js/client. Binds 127.0.0.1:<port>; the device is at <address>
// ("127.0.0.1:<its port>": the library ignores requests from 127.0.0.1 on the
// standard port). Prints one JSON line per result or event.
//
//   node cov_client.js <port> <address> read <json>
//     ReadProperty of each [type, instance, property] in the JSON list, in
//     order; prints {"value": [...]} or {"error": text} for each, then exits.
//   node cov_client.js <port> <address> write <json>
//     WriteProperty of each [type, instance, property, tag, value, priority]
//     in order (tag 0: NULL, priority 0: none); prints {"written": true} or
//     {"error": text} for each, then exits.
//   node cov_client.js <port> <address> rpm <json>
//     ReadPropertyMultiple of ALL properties of each [type, instance] in the
//     JSON list, in one request; prints {"objects": [{"object", "properties":
//     {id: [values]}}]} or {"error": text}, then exits.
//   node cov_client.js <port> <address> subscribe <type> <instance> <process> <lifetime>
//     SubscribeCOV with issueConfirmedNotifications true; prints {"ack": true}
//     (or {"error": text} and exits). Every ConfirmedCOVNotification is
//     answered with a SimpleACK (the library sends none by itself) and then
//     printed as {"notify": {"invokeId", "object", "values"}}; unconfirmed
//     ones as {"unconfirmed": ...}. Lines on standard input:
//       write <type> <instance> <property> <unsigned>  WriteProperty; {"written": true} or {"error": text}
//     End of input ends the client.
'use strict';

const path = require('path');
const readline = require('readline');
const lib = path.join(__dirname, 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);
const { ApplicationTag } = require(path.join(lib, 'dist', 'lib', 'enum'));

const [portText, address, command, ...args] = process.argv.slice(2);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const client = new bacnet.default({ port: Number(portText), interface: '127.0.0.1', apduTimeout: 3000 });
const device = { address };
const finish = (code) => { client.close(); process.exit(code); };
const failure = (err) => String(err && err.message ? err.message : err);
client.on('error', (err) => { say({ error: String(err) }); process.exit(2); });

// Values as plain JSON: [{property, value: [...]}].
const plain = (values) => values.map((v) => ({ property: v.property.id, value: v.value.map((x) => x.value) }));

async function reads(list) {
  for (const [type, instance, property] of list) {
    try {
      const ack = await client.readProperty(device, { type, instance }, property);
      say({ value: ack.values.map((v) => v.value) });
    } catch (err) {
      say({ error: failure(err) });
    }
  }
  finish(0);
}

async function rpm(list) {
  try {
    const ack = await client.readPropertyMultiple(device,
      list.map(([type, instance]) => ({ objectId: { type, instance }, properties: [{ id: 8, index: 0xFFFFFFFF }] })));
    say({
      objects: ack.values.map((o) => ({
        object: o.objectId,
        properties: Object.fromEntries(o.values.map((v) => [v.id, v.value.map((x) => x.value)])),
      })),
    });
  } catch (err) {
    say({ error: failure(err) });
  }
  finish(0);
}

async function writes(list) {
  for (const [type, instance, property, tag, value, priority] of list) {
    try {
      await client.writeProperty(device, { type, instance }, property, [{ type: tag, value: tag ? value : null }],
        priority ? { priority } : {});
      say({ written: true });
    } catch (err) {
      say({ error: failure(err) });
    }
  }
  finish(0);
}

async function subscribe([type, instance, processId, lifetime]) {
  client.on('covNotify', (msg) => {
    client.simpleAckResponse(msg.header.sender, msg.service, msg.invokeId);
    say({ notify: { invokeId: msg.invokeId, object: msg.payload.monitoredObjectId, values: plain(msg.payload.values) } });
  });
  client.on('covNotifyUnconfirmed', (msg) => say({ unconfirmed: plain(msg.payload.values) }));
  try {
    await client.subscribeCov(device, { type: Number(type), instance: Number(instance) }, Number(processId), false,
      true, Number(lifetime));
    say({ ack: true });
  } catch (err) {
    say({ error: failure(err) });
    finish(1);
  }
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', async (line) => {
    const [verb, ...w] = line.trim().split(/\s+/);
    if (verb !== 'write') return say({ error: `unknown input ${line}` });
    try {
      await client.writeProperty(device, { type: Number(w[0]), instance: Number(w[1]) }, Number(w[2]),
        [{ type: ApplicationTag.UNSIGNED_INTEGER, value: Number(w[3]) }], {});
      say({ written: true });
    } catch (err) {
      say({ error: failure(err) });
    }
  });
  input.on('close', () => finish(0));
}

client.on('listening', () => {
  if (command === 'read') reads(JSON.parse(args[0]));
  else if (command === 'write') writes(JSON.parse(args[0]));
  else if (command === 'rpm') rpm(JSON.parse(args[0]));
  else if (command === 'subscribe') subscribe(args);
  else {
    say({ error: `unknown command ${command}` });
    finish(2);
  }
});
