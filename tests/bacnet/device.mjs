// An independent BACnet/IP device for the end-to-end tests, built on an npm
// BACnet stack (@bacnet-js/client), not on our codec. It serves the seven
// objects of zones 1..N on a loopback address, answers Who-Is with I-Am and
// ReadProperty / ReadPropertyMultiple with the stack's own encoding, and
// never writes anything. It answers a read of the wildcard Device object
// (4194303) as its own. Options:
//   --address 127.0.0.2 --port 47900 --instance 6688 --zones 16
//   --missing 10905,10906      objects it does not have
//   --wrong 10302:19           an object of another type (19 multi-state value)
//   --no-rpm                   rejects ReadPropertyMultiple (unrecognized service)
// Prints "ready" on its standard output once it listens.
import bacnet from '@bacnet-js/client';

const Bacnet = bacnet.default ?? bacnet;

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const address = opt('--address', '127.0.0.2');
if (!address.startsWith('127.')) throw new Error('the test device serves on loopback only');
const port = Number(opt('--port', '47808'));
const instance = Number(opt('--instance', '6688'));
const zones = Number(opt('--zones', '16'));
const missing = new Set(opt('--missing', '').split(',').filter(Boolean).map(Number));
const wrong = new Map(opt('--wrong', '').split(',').filter(Boolean).map((w) => w.split(':').map(Number)));
const rpm = !args.includes('--no-rpm');

const AI = 0, AV = 2, DEVICE = 8, MSV = 19;
// application tags
const UNSIGNED = 2, REAL = 4, STRING = 7, BITS = 8, ENUM = 9, OBJECTID = 12;

// key "type:instance" -> { name, value }
const objects = new Map();
for (let z = 1; z <= zones; z++) {
  const base = 10000 + 100 * z + 1;
  for (let k = 0; k < 7; k++) {
    const n = base + k;
    if (missing.has(n)) continue;
    const type = wrong.get(n) ?? (k === 0 ? AI : k === 1 ? AV : MSV);
    const value = k === 0 ? 20 + z / 2 : k === 1 ? 22 : 1 + (k % 3);
    objects.set(`${type}:${n}`, { type, name: `Zone ${z} ${['temp', 'setpoint', 'mode cmd', 'mode fb', 'fan cmd', 'fan fb', 'power'][k]}`, value });
  }
}

const ERROR_CLASS_OBJECT = 1, ERROR_CLASS_PROPERTY = 2, UNKNOWN_OBJECT = 31, UNKNOWN_PROPERTY = 32;

// The values of one property, or { errorClass, errorCode }.
function read(objectId, prop) {
  if (objectId.type === DEVICE && (objectId.instance === instance || objectId.instance === 4194303)) {
    if (prop === 77) return [{ type: STRING, value: `HVAC gateway ${instance}` }];
    if (prop === 121) return [{ type: STRING, value: 'Klimora test peer' }];
    if (prop === 79) return [{ type: ENUM, value: DEVICE }];
    if (prop === 120) return [{ type: UNSIGNED, value: 999 }];
    if (prop === 75) return [{ type: OBJECTID, value: { type: DEVICE, instance } }];
    if (prop === 62) return [{ type: UNSIGNED, value: 1476 }];
    return { errorClass: ERROR_CLASS_PROPERTY, errorCode: UNKNOWN_PROPERTY };
  }
  const o = objects.get(`${objectId.type}:${objectId.instance}`);
  if (!o) return { errorClass: ERROR_CLASS_OBJECT, errorCode: UNKNOWN_OBJECT };
  const analog = o.type === AI || o.type === AV;
  switch (prop) {
    case 79: return [{ type: ENUM, value: o.type }];
    case 77: return [{ type: STRING, value: o.name }];
    case 85: return [analog ? { type: REAL, value: o.value } : { type: UNSIGNED, value: o.value }];
    case 111: return [{ type: BITS, value: { bitsUsed: 4, value: [0] } }];
    case 117: if (analog) return [{ type: ENUM, value: 62 }];
  }
  return { errorClass: ERROR_CLASS_PROPERTY, errorCode: UNKNOWN_PROPERTY };
}

const client = new Bacnet({ port, interface: address, broadcastAddress: address, apduTimeout: 3000 });

client.on('whoIs', (msg) => {
  const low = msg.payload?.lowLimit, high = msg.payload?.highLimit;
  if (low !== undefined && high !== undefined && (instance < low || instance > high)) return;
  client.iAmResponse(msg.header.sender, instance, 3, 999);  // 3: no segmentation
});

client.on('readProperty', (msg) => {
  const { objectId, property } = msg.payload;
  const r = read(objectId, property.id);
  if (Array.isArray(r)) {
    client.readPropertyResponse(msg.header.sender, msg.invokeId, objectId, property, r);
  } else {
    client.errorResponse(msg.header.sender, 12, msg.invokeId, r.errorClass, r.errorCode);
  }
});

client.on('readPropertyMultiple', (msg) => {
  if (!rpm) {
    // Reject-PDU, reason 9 (unrecognized service), as a device without the
    // service sends it.
    const reject = Buffer.from([0x81, 0x0a, 0x00, 0x09, 0x01, 0x00, 0x60, msg.invokeId, 0x09]);
    client._transport.send(reject, reject.length, msg.header.sender.address);
    return;
  }
  const values = msg.payload.properties.map(({ objectId, properties }) => ({
    objectId,
    values: properties.map((p) => {
      const r = read(objectId, p.id);
      return {
        property: { id: p.id, index: 0xffffffff },
        value: Array.isArray(r) ? r : [{ value: { type: 'BacnetError', errorClass: r.errorClass, errorCode: r.errorCode } }],
      };
    }),
  }));
  client.readPropertyMultipleResponse(msg.header.sender, msg.invokeId, values);
});

client.on('error', (e) => {
  console.error(`device error: ${e.message}`);
  process.exit(1);
});
client.on('listening', () => console.log('ready'));
process.on('SIGTERM', () => {
  client.close();
  process.exit(0);
});
