// A BACnet/IP client for the daemon tests, built on the pinned
// @bacnet-js/client: reads properties of one device and prints one JSON line
// per answer on standard output, then exits 0 (1 on a timeout).
//
//   node bip_reader.js <broadcast address> <device address> <instance> <properties> [net adr]
//     <properties>: comma-separated property identifiers, each read with
//     ReadProperty: {"rp": {"property": id, "values": [...]}} or
//     {"rp": {"property": id, "error": text}}; then ReadPropertyMultiple of
//     ALL, REQUIRED and OPTIONAL: {"rpm": {"selector": id, "values": [{"id",
//     "value"}...]}}; then ReadRange of Object_List by position from 1 for 5
//     items, from 2 for 5 and backwards from 1 for 2: {"rr": {"position",
//     "count", "flags", "itemCount", "values"}}. With net and adr (hex) the
//     device is addressed through a router as that network and MAC.
'use strict';

const path = require('path');
const lib = path.join(__dirname, 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);
const E = require(path.join(lib, 'dist', 'lib', 'enum'));
const { ObjectType } = E;
const npdu = require(path.join(lib, 'dist', 'lib', 'npdu'));
const apdu = require(path.join(lib, 'dist', 'lib', 'apdu'));
const services = require(path.join(lib, 'dist', 'lib', 'services'));

const [broadcastAddress, address, instanceText, propsText, netText, adrText] = process.argv.slice(2);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const client = new bacnet.default({ broadcastAddress, apduTimeout: 3000, port: 47808 });
client.on('error', (err) => { say({ error: String(err) }); process.exit(2); });

const receiver = { address };
if (netText) {
  receiver.net = Number(netText);
  receiver.adr = Array.from(Buffer.from(adrText, 'hex'));
}
const objectId = { type: ObjectType.DEVICE, instance: Number(instanceText) };
const timer = setTimeout(() => { say({ error: 'timeout' }); process.exit(1); }, 30000);

// Values as plain JSON: bit strings and object identifiers keep their fields.
const plain = (values) => (values || []).map((v) => ({ type: v.type, value: v.value }));

// The library's readRange always asks for Log_Buffer: the same request for another property.
async function readRange(receiver, objectId, property, position, count) {
  const invokeId = client._getInvokeId();
  const buffer = client._getApduBuffer(receiver);
  npdu.encode(buffer, E.NpduControlPriority.NORMAL_MESSAGE | E.NpduControlBit.EXPECTING_REPLY, receiver);
  apdu.encodeConfirmedServiceRequest(buffer, E.PduType.CONFIRMED_REQUEST, E.ConfirmedServiceChoice.READ_RANGE,
    E.MaxSegmentsAccepted.SEGMENTS_0, E.MaxApduLengthAccepted.OCTETS_1476, invokeId, 0, 0);
  services.ReadRange.encode(buffer, objectId, property, E.ASN1_ARRAY_ALL, E.ReadRangeType.BY_POSITION, position,
    new Date(), count);
  client.sendBvlc(receiver, buffer);
  const data = await client._requestManager.add(invokeId);
  return services.ReadRange.decodeAcknowledge(data.buffer, data.offset, data.length);
}

client.on('listening', async () => {
  for (const id of propsText.split(',').map(Number)) {
    try {
      const ack = await client.readProperty(receiver, objectId, id);
      say({ rp: { property: id, values: plain(ack.values) } });
    } catch (err) {
      say({ rp: { property: id, error: String(err) } });
    }
  }
  for (const selector of [8, 105, 80]) {
    try {
      const ack = await client.readPropertyMultiple(receiver, [{ objectId, properties: [{ id: selector }] }]);
      const values = ack.values[0].values.map((p) => ({ id: p.id, value: plain(p.value) }));
      say({ rpm: { selector, values } });
    } catch (err) {
      say({ rpm: { selector, error: String(err) } });
    }
  }
  for (const [position, count] of [[1, 5], [2, 5], [1, -2]]) {
    try {
      const ack = await readRange(receiver, objectId, 76, position, count);
      say({ rr: { position, count, flags: ack.resultFlag, itemCount: ack.itemCount,
        values: plain(ack.values) } });
    } catch (err) {
      say({ rr: { position, count, error: String(err) } });
    }
  }
  clearTimeout(timer);
  client.close();
  process.exit(0);
});
