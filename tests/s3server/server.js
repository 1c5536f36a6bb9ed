'use strict';
// Serves an S3-compatible store on 127.0.0.1 for the storage tests.
//   node server.js STATE_DIR
// Keeps its objects in STATE_DIR/data, answers on a free port, and writes the
// port to STATE_DIR/port once it listens. Requests must be signed with the
// key pair S3RVER / S3RVER; the bucket "fernhold-test" exists from the start.
const fs = require('fs');
const path = require('path');
const S3rver = require('@20minutes/s3rver');

const state = process.argv[2];
if (!state) {
  console.error('usage: node server.js STATE_DIR');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: path.join(state, 'data'),
  vhostBuckets: false,
  configureBuckets: [{ name: 'fernhold-test' }],
});

server.run().then(
  ({ port }) => {
    const tmp = path.join(state, 'port.tmp');
    fs.writeFileSync(tmp, `${port}\n`);
    fs.renameSync(tmp, path.join(state, 'port'));
  },
  (err) => {
    console.error(err);
    process.exit(1);
  },
);

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => server.close().finally(() => process.exit(0)));
}
