// An independent BACnet/IP station for the daemon tests, built on the pinned
// @bacnet-js/client. Binds 0.0.0.0:47808 (it runs alone in its network
// namespace) and prints one JSON line per event on standard output.
//
//   node bip_peer.js device <broadcast address> <device instance>
//     answers Who-Is with a globally broadcast I-Am and ReadProperty of its
//     Object_Name with "routerd-peer-<instance>"; prints {"ready": true} once bound.
//   node bip_peer.js client <broadcast address> <device instance>
//     broadcasts a global Who-Is for the instance, reads Object_Name from the
//     device that answers (through whatever router the I-Am came from), prints
//     {"iam": sender} and {"value": ..., "sender": ...}, exits 0; exits 1 after 10 s.
'use strict';

const path = require('path');
const lib = path.join(__dirname, 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);
const npdu = require(path.join(lib, 'dist', 'lib', 'npdu'));
const { ObjectType, PropertyIdentifier, ApplicationTag } = require(path.join(lib, 'dist', 'lib', 'enum'));

// The library leaves the hop count of its answers (I-Am, ReadProperty-Ack) at
// 0 when they carry a destination network, and routers must discard those;
// a station starts every routed message with 255.
const encode = npdu.encode;
npdu.encode = (buffer, funct, destination, source, hopCount, ...rest) =>
  encode(buffer, funct, destination, source, hopCount || 255, ...rest);

const [role, broadcastAddress, instanceText] = process.argv.slice(2);
const instance = Number(instanceText);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const client = new bacnet.default({ broadcastAddress, apduTimeout: 3000 });
client.on('error', (err) => { say({ error: String(err) }); process.exit(2); });

if (role === 'device') {
  client.on('listening', () => say({ ready: true }));
  client.on('whoIs', (msg) => {
    const { lowLimit, highLimit } = msg.payload || {};
    if (lowLimit !== undefined && (instance < lowLimit || instance > highLimit)) return;
    client.iAmResponse({ net: 0xffff }, instance, 3 /* no segmentation */, 999);
  });
  client.on('readProperty', (msg) => {
    const { objectId, property } = msg.payload;
    say({ readProperty: { objectId, property: property.id, sender: msg.header.sender } });
    client.readPropertyResponse(msg.header.sender, msg.invokeId, objectId, property,
      [{ type: ApplicationTag.CHARACTER_STRING, value: `routerd-peer-${instance}` }]);
  });
} else if (role === 'client') {
  const timer = setTimeout(() => { say({ error: 'timeout' }); process.exit(1); }, 10000);
  let asked = false;
  client.on('iAm', async (msg) => {
    if (msg.payload.deviceId !== instance || asked) return;
    asked = true;
    const sender = msg.header.sender;
    say({ iam: sender });
    try {
      const ack = await client.readProperty(sender, { type: ObjectType.DEVICE, instance },
        PropertyIdentifier.OBJECT_NAME);
      say({ value: ack.values.map((v) => v.value), sender });
      clearTimeout(timer);
      client.close();
      process.exit(0);
    } catch (err) {
      say({ error: String(err) });
      process.exit(1);
    }
  });
  client.on('listening', () => client.whoIs({ net: 0xffff }, { lowLimit: instance, highLimit: instance }));
} else {
  say({ error: `unknown role ${role}` });
  process.exit(2);
}
