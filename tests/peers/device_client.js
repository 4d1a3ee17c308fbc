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
//   node device_client.js <broadcast> readprop <ip> <instance> <property>
//     ReadProperty of one device property; prints {"value": [...]} or {"error": text}.
//   node device_client.js <broadcast> write <ip> <instance> <property> <tag> <value> <priority|->
//     WriteProperty of one application-tagged value (tag 0: NULL); {"ack": true} or {"error": text}.
//   node device_client.js <broadcast> wpm <ip> <instance> <json>
//     WritePropertyMultiple to the device, json = [[property, tag, value, priority|0], ...].
//   node device_client.js <broadcast> reinit <ip> <state> <password|->
//     ReinitializeDevice; {"ack": true} or {"error": text}.
//   node device_client.js <broadcast> whohas <ip|-> <low|-> <high|-> <type:instance|name>
//     a Who-Has to ip, or (-) the local broadcast; prints {"ihave": payload,
//     "sender": ...} for every I-Have heard within 3 s, then {"done": true}.
'use strict';

const path = require('path');
const lib = path.join(__dirname, 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);
const npdu = require(path.join(lib, 'dist', 'lib', 'npdu'));
const enums = require(path.join(lib, 'dist', 'lib', 'enum'));
const { ObjectType, PropertyIdentifier } = enums;
const apdu = require(path.join(lib, 'dist', 'lib', 'apdu'));
const services = require(path.join(lib, 'dist', 'lib', 'services'));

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
    } else if (command === 'readprop') {
      const [ip, instance, prop] = args;
      const ack = await client.readProperty({ address: ip }, { type: ObjectType.DEVICE, instance: Number(instance) },
        Number(prop));
      say({ value: ack.values.map((v) => v.value) });
      finish(0);
    } else if (command === 'write') {
      const [ip, instance, prop, tag, value, priority] = args;
      const options = priority !== '-' ? { priority: Number(priority) } : {};
      await client.writeProperty({ address: ip }, { type: ObjectType.DEVICE, instance: Number(instance) },
        Number(prop), [{ type: Number(tag), value: Number(tag) === 0 ? null : Number(value) }], options);
      say({ ack: true });
      finish(0);
    } else if (command === 'wpm') {
      const [ip, instance, spec] = args;
      const values = JSON.parse(spec).map(([prop, tag, value, priority]) => ({
        property: { id: prop, index: enums.ASN1_ARRAY_ALL },
        value: [{ type: tag, value: tag === 0 ? null : value }],
        priority,
      }));
      await client.writePropertyMultiple({ address: ip },
        [{ objectId: { type: ObjectType.DEVICE, instance: Number(instance) }, values }]);
      say({ ack: true });
      finish(0);
    } else if (command === 'reinit') {
      const [ip, state, password] = args;
      await client.reinitializeDevice({ address: ip }, Number(state), password !== '-' ? { password } : {});
      say({ ack: true });
      finish(0);
    } else if (command === 'whohas') {
      const [dest, low, high, what] = args;
      client.on('iHave', (msg) => say({ ihave: msg.payload, sender: msg.header.sender }));
      const receiver = dest === '-' ? undefined : { address: dest };
      const buffer = client._getApduBuffer(receiver);
      npdu.encode(buffer, enums.NpduControlPriority.NORMAL_MESSAGE, receiver);
      apdu.encodeUnconfirmedServiceRequest(buffer, enums.PduType.UNCONFIRMED_REQUEST,
        enums.UnconfirmedServiceChoice.WHO_HAS);
      const m = /^(\d+):(\d+)$/.exec(what);
      services.WhoHas.encode(buffer, low === '-' ? -1 : Number(low), high === '-' ? -1 : Number(high),
        m ? { type: Number(m[1]), instance: Number(m[2]) } : undefined, m ? undefined : what);
      client.sendBvlc(receiver, buffer);
      setTimeout(() => { say({ done: true }); finish(0); }, 3000);
    } else {
      say({ error: `unknown command ${command}` });
      finish(2);
    }
  } catch (err) {
    say({ error: String(err && err.message ? err.message : err) });
    finish(1);
  }
});
