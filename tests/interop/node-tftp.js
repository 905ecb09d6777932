// One transfer with the npm package "tftp" (its client), for the
// interoperability tests:
//   node node-tftp.js PREFIX get|put HOST PORT REMOTE LOCAL [NAME=VALUE...]
// PREFIX is where scripts/install-node-tftp.sh installed the package; each
// NAME=VALUE is a createClient option (windowSize, blockSize, ...). Exit 0
// when the client reports success; its error on stderr and exit 1 otherwise.
"use strict";
const path = require("path");
const [prefix, verb, host, port, remote, local, ...settings] = process.argv.slice(2);
const tftp = require(path.join(prefix, "node_modules", "tftp"));
const options = { host, port: Number(port) };
for (const setting of settings) {
  const at = setting.indexOf("=");
  options[setting.slice(0, at)] = Number(setting.slice(at + 1));
}
const done = (error) => {
  if (error) console.error("node tftp: " + String(error.message || error));
  process.exit(error ? 1 : 0);
};
const client = tftp.createClient(options);
if (verb === "get") client.get(remote, local, done);
else if (verb === "put") client.put(local, remote, done);
else done(new Error("usage: PREFIX get|put HOST PORT REMOTE LOCAL [NAME=VALUE...]"));
