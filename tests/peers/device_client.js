// A BACnet/IP client for the daemon tests of the router's own device, built
// on the pinned @bacnet-js/client. Binds 0.0.0.0:47808 (it runs alone in its
// network namespace), runs one command and prints one JSON line per result.
//
//   node device_client.js <broadcast> whois [low high]
//     a global Who-Is (with limits when given); prints {"iam": payload,
//     "sender": ...} for every I-Am heard within 3 s, then {"done": true}.
//   node device_client.js <broadcast> dcc <ip> <net|-> <adr|-> <enable> <minutes|-> <password|->
//     DeviceCommunicationControl to the device at ip (through DNET net / DADR
//     adr, comma-separated octets, when given); prints {"ack": true} or {"error": text}.
//   node device_client.js <broadcast> read <ip> <net|-> <adr|-> <instance>
//     ReadProperty Object_Name of the device; prints {"value": [...]} or {"error": text}.
'use strict';

const path = require('path');
const lib = path.join(__dirname, 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);
const npdu = require(path.join(lib, 'dist', 'lib', 'npdu'));
const { ObjectType, PropertyIdentifier } = require(path.join(lib, 'dist', 'lib', 'enum'));

// Routed requests start with hop count 255 (see bip_peer.js).
const encode = npdu.encode;
npdu.encode = (buffer, funct, destination, source, hopCount, ...rest) =>
  encode(buffer, funct, destination, source, hopCount || 255, ...rest);

const [broadcastAddress, command, ...args] = process.argv.slice(2);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const client = new bacnet.default({ broadcastAddress, apduTimeout: 2000 });
client.on('error', (err) => { say({ error: String(err) }); process.exit(2); });
const finish = (code) => { client.close(); process.exit(code); };

function receiver(ip, net, adr) {
  const r = { address: ip };
  if (net !== '-') r.net = Number(net);
  if (adr !== '-') r.adr = adr.split(',').map(Number);
  return r;
}

client.on('listening', async () => {
  try {
    if (command === 'whois') {
      client.on('iAm', (msg) => say({ iam: msg.payload, sender: msg.header.sender }));
      const options = args.length === 2 ? { lowLimit: Number(args[0]), highLimit: Number(args[1]) } : {};
      client.whoIs({ net: 0xffff }, options);
      setTimeout(() => { say({ done: true }); finish(0); }, 3000);
    } else if (command === 'dcc') {
      const [ip, net, adr, enable, minutes, password] = args;
      const options = password !== '-' ? { password } : {};
      await client.deviceCommunicationControl(receiver(ip, net, adr), minutes === '-' ? 0 : Number(minutes),
        Number(enable), options);
      say({ ack: true });
      finish(0);
    } else if (command === 'read') {
      const [ip, net, adr, instance] = args;
      const ack = await client.readProperty(receiver(ip, net, adr), { type: ObjectType.DEVICE, instance: Number(instance) },
        PropertyIdentifier.OBJECT_NAME);
      say({ value: ack.values.map((v) => v.value) });
      finish(0);
    } else {
      say({ error: `unknown command ${command}` });
      finish(2);
    }
  } catch (err) {
    say({ error: String(err && err.message ? err.message : err) });
    finish(1);
  }
});
