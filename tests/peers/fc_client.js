// A BACnet/IP client on the loopback interface for the free-client daemon
// tests, built on the pinned @bacnet-js/client. Binds 127.0.0.1:<port>; the
// device is at <address> ("127.0.0.1:<its port>").
//
//   node fc_client.js <port> <address> <json list of steps> [<net> <adr>]
//     Runs the steps in order (to the device behind the router at DNET net,
//     DADR adr when given) and prints one JSON line per step:
//       ["read", type, instance, property]           {"value": [...]} or {"error": text}
//       ["write", type, instance, property, tag, value, priority]
//                                                    {"written": true} or {"error": text}
//     tag is the application tag number of the value (4 REAL, 9 ENUMERATED,
//     0 NULL to relinquish); priority 0 sends none.
'use strict';

const path = require('path');
const lib = path.join(__dirname, 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);

const [portText, address, stepsText, net, adr] = process.argv.slice(2);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const client = new bacnet.default({ port: Number(portText), interface: '127.0.0.1', apduTimeout: 3000 });
const device = net === undefined ? { address } : { address, net: Number(net), adr: [Number(adr)] };
const failure = (err) => String(err && err.message ? err.message : err);
client.on('error', (err) => { say({ error: String(err) }); process.exit(2); });

async function run(steps) {
  for (const [verb, type, instance, property, tag, value, priority] of steps) {
    try {
      if (verb === 'read') {
        const ack = await client.readProperty(device, { type, instance }, property);
        say({ value: ack.values.map((v) => v.value) });
      } else {
        await client.writeProperty(device, { type, instance }, property, [{ type: tag, value }],
          priority ? { priority } : {});
        say({ written: true });
      }
    } catch (err) {
      say({ error: failure(err) });
    }
  }
  client.close();
  process.exit(0);
}

client.on('listening', () => run(JSON.parse(stepsText)));
