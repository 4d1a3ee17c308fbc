// A BACnet/IP client for the daemon tests of the router's application
// services, built on the pinned @bacnet-js/client. Binds 0.0.0.0:47808 (it
// runs alone in its network namespace), runs one command and prints one
// JSON line: {"ack": true} or {"error": text}.
//
//   node app_client.js <broadcast> reinit <ip> <state> <password|->
//     ReinitializeDevice (0 coldstart, 1 warmstart, ...).
//   node app_client.js <broadcast> subscribe <ip> <type> <instance> <process> <confirmed 0|1> <lifetime>
//     SubscribeCOV of the object.
'use strict';

const path = require('path');
const lib = path.join(__dirname, 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);

const [broadcastAddress, command, ...args] = process.argv.slice(2);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const client = new bacnet.default({ broadcastAddress, apduTimeout: 2000 });
client.on('error', (err) => { say({ error: String(err) }); process.exit(2); });
const finish = (code) => { client.close(); process.exit(code); };

client.on('listening', async () => {
  try {
    if (command === 'reinit') {
      const [ip, state, password] = args;
      await client.reinitializeDevice({ address: ip }, Number(state), password !== '-' ? { password } : {});
    } else if (command === 'subscribe') {
      const [ip, type, instance, processId, confirmed, lifetime] = args;
      await client.subscribeCov({ address: ip }, { type: Number(type), instance: Number(instance) },
        Number(processId), false, confirmed === '1', Number(lifetime));
    } else {
      say({ error: `unknown command ${command}` });
      finish(2);
      return;
    }
    say({ ack: true });
    finish(0);
  } catch (err) {
    say({ error: String(err && err.message ? err.message : err) });
    finish(1);
  }
});
