#!/usr/bin/env node
// A small BACnet/IP command-line client on the pinned @bacnet-js/client of
// tests/peers (scripts/setup.sh installs it). Prints one line per answer.
//
//   node scripts/bacnet.js [options] whois [LOW HIGH]
//   node scripts/bacnet.js [options] read  ADDRESS OBJECT PROPERTY [INDEX]
//   node scripts/bacnet.js [options] readm ADDRESS OBJECT PROPERTY[,PROPERTY...] [OBJECT PROPERTIES ...]
//   node scripts/bacnet.js [options] write ADDRESS OBJECT PROPERTY VALUE [PRIORITY]
//
// Options:
//   -b IP:PORT   register as a foreign device with this BBMD first; Who-Is then
//                goes to it as Distribute-Broadcast-To-Network
//   -p PORT      local UDP port (default 47809); -i IP local address (default 0.0.0.0)
//   -t MS        time a Who-Is listens for I-Ams, and the APDU timeout (default 3000)
//
// ADDRESS is IP:PORT for a device on the IP network, IP:PORT/NET:MAC for one behind
// the router at IP:PORT (e.g. 127.0.0.1:47808/2:1, a virtual device). OBJECT is
// TYPE,INSTANCE with TYPE a number or a name (device, analog-input, ...). PROPERTY is
// a number or a name (present-value, object-name, all, ...). VALUE is TAG:VALUE with
// TAG null, boolean, unsigned, signed, real, double, string or enumerated (null alone
// for NULL). The exit status is 0, 1 for an error answer or time-out, 2 for usage.
'use strict';

const path = require('path');
const lib = path.join(__dirname, '..', 'tests', 'peers', 'node_modules', '@bacnet-js', 'client');
const bacnet = require(lib);
const { ObjectType, PropertyIdentifier, ApplicationTag, NpduControlPriority, PduType, UnconfirmedServiceChoice } =
  require(path.join(lib, 'dist', 'lib', 'enum'));
const npdu = require(path.join(lib, 'dist', 'lib', 'npdu'));
const apdu = require(path.join(lib, 'dist', 'lib', 'apdu'));
const services = require(path.join(lib, 'dist', 'lib', 'services'));

const usage = () => {
  process.stderr.write('usage: bacnet.js [-b BBMD] [-p PORT] [-i IP] [-t MS] whois|read|readm|write ...\n');
  process.exit(2);
};

const argv = process.argv.slice(2);
const opt = { port: 47809, iface: '0.0.0.0', wait: 3000 };
while (argv.length && argv[0].startsWith('-')) {
  const o = argv.shift();
  const v = argv.shift();
  if (v === undefined) usage();
  if (o === '-b') opt.bbmd = v;
  else if (o === '-p') opt.port = Number(v);
  else if (o === '-i') opt.iface = v;
  else if (o === '-t') opt.wait = Number(v);
  else usage();
}
const [command, ...args] = argv;
if (!command) usage();

const dashed = (name) => name.toLowerCase().replace(/_/g, '-');
const named = (group, text, what) => {
  if (/^\d+$/.test(text)) return Number(text);
  const key = text.toUpperCase().replace(/-/g, '_');
  if (!(key in group)) {
    process.stderr.write(`unknown ${what}: ${text}\n`);
    process.exit(2);
  }
  return group[key];
};
const nameOf = (group, n) => (typeof group[n] === 'string' ? dashed(group[n]) : String(n));

function address(text) {
  const m = /^([^/]+)(?:\/(\d+):(\d+))?$/.exec(text || '');
  if (!m) usage();
  const r = { address: m[1] };
  if (m[2] !== undefined) {
    r.net = Number(m[2]);
    r.adr = [Number(m[3])];
  }
  return r;
}

function object(text) {
  const [type, instance] = (text || '').split(',');
  if (instance === undefined) usage();
  return { type: named(ObjectType, type, 'object type'), instance: Number(instance) };
}

const objectText = (o) => `${nameOf(ObjectType, o.type)},${o.instance}`;

function valueText(v) {
  if (v.value && typeof v.value === 'object' && 'errorClass' in v.value)
    return `error ${v.value.errorClass}/${v.value.errorCode}`;
  if (v.type === ApplicationTag.OBJECTIDENTIFIER) return objectText(v.value);
  if (v.type === ApplicationTag.CHARACTER_STRING) return JSON.stringify(v.value);
  if (v.type === ApplicationTag.NULL) return 'null';
  if (v.type === ApplicationTag.BIT_STRING) return `bits(${v.value.bitsUsed}) ${JSON.stringify(v.value.value)}`;
  if (v.value !== null && typeof v.value === 'object') return JSON.stringify(v.value);
  return String(v.value);
}

const listText = (values) => (values.length === 1 ? valueText(values[0]) : `[${values.map(valueText).join(', ')}]`);

function appValue(text) {
  if (text === 'null') return { type: ApplicationTag.NULL, value: null };
  const i = (text || '').indexOf(':');
  if (i < 0) usage();
  const tag = text.slice(0, i);
  const v = text.slice(i + 1);
  const tags = {
    boolean: [ApplicationTag.BOOLEAN, (s) => s === 'true' || s === '1'],
    unsigned: [ApplicationTag.UNSIGNED_INTEGER, Number],
    signed: [ApplicationTag.SIGNED_INTEGER, Number],
    real: [ApplicationTag.REAL, Number],
    double: [ApplicationTag.DOUBLE, Number],
    string: [ApplicationTag.CHARACTER_STRING, String],
    enumerated: [ApplicationTag.ENUMERATED, Number],
  };
  if (!(tag in tags)) usage();
  return { type: tags[tag][0], value: tags[tag][1](v) };
}

const client = new bacnet.default({ port: opt.port, interface: opt.iface, apduTimeout: opt.wait });
// The library takes every request from 127.0.0.1:47808 for one of its own and
// drops it; a router on the same host sends its I-Ams from there.
const serve = client._processServiceRequest.bind(client);
client._processServiceRequest = (map, content, ...rest) => {
  if (content.header && content.header.sender && content.header.sender.address === '127.0.0.1')
    content.header.sender.address = '127.0.0.1:47808';
  return serve(map, content, ...rest);
};
const finish = (code) => {
  client.close();
  process.exit(code);
};
client.on('error', (err) => {
  process.stderr.write(`${err}\n`);
  finish(1);
});

const errorText = (err) => String(err && err.message ? err.message : err);

async function run() {
  if (opt.bbmd) await client.registerForeignDevice({ address: opt.bbmd }, Math.max(30, Math.ceil(opt.wait / 1000) + 30));
  if (command === 'whois') {
    const options = args.length === 2 ? { lowLimit: Number(args[0]), highLimit: Number(args[1]) } : {};
    const seen = new Set();
    client.on('iAm', (msg) => {
      const s = msg.header.sender;
      const via = s.net !== undefined ? `${s.address}/${s.net}:${s.adr.join('.')}` : s.address;
      const line = `device ${msg.payload.deviceId} at ${via} (max APDU ${msg.payload.maxApdu}, vendor ${msg.payload.vendorId})`;
      if (!seen.has(line)) console.log(line);
      seen.add(line);
    });
    // A global broadcast (DNET 65535), so that routers pass it on to their other
    // networks; the library's own Who-Is through a BBMD is a local broadcast.
    if (opt.bbmd) {
      const buffer = client._getApduBuffer();
      npdu.encode(buffer, NpduControlPriority.NORMAL_MESSAGE, { net: 0xffff }, null, 255);
      apdu.encodeUnconfirmedServiceRequest(buffer, PduType.UNCONFIRMED_REQUEST, UnconfirmedServiceChoice.WHO_IS);
      services.WhoIs.encode(buffer, options.lowLimit, options.highLimit);
      client.sendBvlc({ address: opt.bbmd, distributeBroadcastToNetwork: true }, buffer);
    } else {
      client.whoIs({ net: 0xffff }, options);
    }
    setTimeout(() => finish(seen.size ? 0 : 1), opt.wait);
    return;
  }
  const to = address(args[0]);
  if (command === 'read') {
    const obj = object(args[1]);
    const prop = named(PropertyIdentifier, args[2] || '', 'property');
    const options = args[3] !== undefined ? { arrayIndex: Number(args[3]) } : {};
    const ack = await client.readProperty(to, obj, prop, options);
    console.log(`${objectText(obj)} ${nameOf(PropertyIdentifier, prop)}: ${listText(ack.values)}`);
  } else if (command === 'readm') {
    const specs = [];
    for (let i = 1; i < args.length; i += 2) {
      if (args[i + 1] === undefined) usage();
      specs.push({
        objectId: object(args[i]),
        properties: args[i + 1].split(',').map((p) => ({ id: named(PropertyIdentifier, p, 'property') })),
      });
    }
    if (!specs.length) usage();
    const ack = await client.readPropertyMultiple(to, specs);
    for (const o of ack.values)
      for (const p of o.values)
        console.log(`${objectText(o.objectId)} ${nameOf(PropertyIdentifier, p.id)}: ${listText(p.value)}`);
  } else if (command === 'write') {
    const obj = object(args[1]);
    const prop = named(PropertyIdentifier, args[2] || '', 'property');
    const value = appValue(args[3]);
    const options = args[4] !== undefined ? { priority: Number(args[4]) } : {};
    await client.writeProperty(to, obj, prop, [value], options);
    console.log(`${objectText(obj)} ${nameOf(PropertyIdentifier, prop)} written`);
  } else {
    usage();
  }
  finish(0);
}

client.on('listening', () => {
  run().catch((err) => {
    console.log(`error: ${errorText(err)}`);
    finish(1);
  });
});
