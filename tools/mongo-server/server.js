#!/usr/bin/env node
// A small in-memory server speaking enough of the MongoDB wire protocol for the C driver and the
// integration tests. Test infrastructure only: see README.md for what it does not do.
//
//   node tools/mongo-server/server.js [--port N] [--seed FILE] [--verbose]
//
// Prints "mongo-server listening on 127.0.0.1:PORT" once it accepts connections.
'use strict';

const net = require('net');
const fs = require('fs');
const BSON = require('bson');
const mingo = require('mingo');
require('mingo/init/system');
const { update: applyUpdate } = require('mingo/updater');

const { ObjectId, Long, EJSON } = BSON;

const OP_REPLY = 1;
const OP_QUERY = 2004;
const OP_MSG = 2013;
const MAX_MESSAGE = 48000000;
const MSG_CHECKSUM_PRESENT = 1;
const MSG_MORE_TO_COME = 2;
const DEFAULT_BATCH = 101;

const args = parseArgs(process.argv.slice(2));
const queryOptions = { scriptEnabled: false };

// ---- storage: db name -> collection name -> Map(id key -> document) ----

let dbs = new Map();
const cursors = new Map();
let nextCursorId = 1n;
const stats = { current: 0, totalCreated: 0 };

class CommandError extends Error {
  constructor(code, codeName, message) {
    super(message);
    this.code = code;
    this.codeName = codeName;
  }
}

function clone(doc) {
  return BSON.deserialize(BSON.serialize(doc));
}

function idKey(id) {
  if (typeof id === 'string') return 's:' + id;
  if (typeof id === 'number') return 'n:' + id;
  if (id instanceof ObjectId) return 'o:' + id.toHexString();
  return 'j:' + EJSON.stringify(id, { relaxed: false });
}

function database(name, create) {
  let db = dbs.get(name);
  if (!db && create) dbs.set(name, (db = new Map()));
  return db;
}

function collection(dbName, collName, create) {
  const db = database(dbName, create);
  if (!db) return undefined;
  let coll = db.get(collName);
  if (!coll && create) db.set(collName, (coll = new Map()));
  return coll;
}

function docsOf(dbName, collName) {
  const coll = collection(dbName, collName, false);
  return coll ? [...coll.values()] : [];
}

function loadSeed() {
  dbs = new Map();
  if (!args.seed) return;
  const seed = EJSON.parse(fs.readFileSync(args.seed, 'utf8'));
  for (const [dbName, colls] of Object.entries(seed)) {
    for (const [collName, docs] of Object.entries(colls)) {
      const coll = collection(dbName, collName, true);
      for (const d of docs) {
        const doc = clone(d);
        if (doc._id === undefined) doc._id = new ObjectId();
        coll.set(idKey(doc._id), withIdFirst(doc));
      }
    }
  }
}

function withIdFirst(doc) {
  if (Object.keys(doc)[0] === '_id') return doc;
  const { _id, ...rest } = doc;
  return { _id, ...rest };
}

// ---- cursors ----

function cursorReply(ns, docs, batchSize, first) {
  const size = batchSize > 0 ? batchSize : DEFAULT_BATCH;
  const batch = docs.slice(0, size);
  let id = Long.ZERO;
  if (docs.length > size) {
    const n = nextCursorId++;
    cursors.set(n.toString(), { ns, docs: docs.slice(size) });
    id = Long.fromBigInt(n);
  }
  return { cursor: { [first ? 'firstBatch' : 'nextBatch']: batch, id, ns }, ok: 1 };
}

function getMore(cmd, dbName) {
  const key = BigInt(cmd.getMore.toString()).toString();
  const c = cursors.get(key);
  if (!c) throw new CommandError(43, 'CursorNotFound', `cursor id ${key} not found`);
  cursors.delete(key);
  const size = Number(cmd.batchSize) > 0 ? Number(cmd.batchSize) : DEFAULT_BATCH;
  const batch = c.docs.slice(0, size);
  let id = Long.ZERO;
  if (c.docs.length > size) {
    cursors.set(key, { ns: c.ns, docs: c.docs.slice(size) });
    id = Long.fromString(key);
  }
  return { cursor: { nextBatch: batch, id, ns: c.ns }, ok: 1 };
}

// ---- reads ----

function runFind(dbName, collName, filter, { sort, skip, limit, projection } = {}) {
  const docs = docsOf(dbName, collName).map(clone);
  let cur = new mingo.Query(filter || {}, queryOptions).find(docs, projection && Object.keys(projection).length ? projection : undefined);
  if (sort && Object.keys(sort).length) cur = cur.sort(sort);
  if (skip) cur = cur.skip(Number(skip));
  if (limit) cur = cur.limit(Math.abs(Number(limit)));
  return cur.all();
}

function runAggregate(dbName, collName, pipeline) {
  for (const stage of pipeline) {
    const op = Object.keys(stage)[0];
    if (op === '$out' || op === '$merge') throw new CommandError(40324, 'Location40324', `${op} is not supported by the test server`);
  }
  const resolver = (name) => docsOf(dbName, name).map(clone);
  const input = collName === null ? [] : docsOf(dbName, collName).map(clone);
  return new mingo.Aggregator(pipeline, { ...queryOptions, collectionResolver: resolver }).run(input);
}

// ---- writes ----

function isOperatorUpdate(u) {
  return u && !Array.isArray(u) && Object.keys(u).length > 0 && Object.keys(u).every((k) => k.startsWith('$'));
}

function sameBytes(a, b) {
  return Buffer.compare(BSON.serialize(a), BSON.serialize(b)) === 0;
}

// The document an update turns `doc` into; `inserting` for the document of an upsert.
function updatedDoc(doc, u, arrayFilters, inserting) {
  if (Array.isArray(u)) {
    const out = new mingo.Aggregator(u, queryOptions).run([clone(doc)])[0] || {};
    out._id = doc._id;
    return withIdFirst(out);
  }
  if (!isOperatorUpdate(u)) {
    if (u && Object.keys(u).some((k) => k.startsWith('$')))
      throw new CommandError(9, 'FailedToParse', 'an update document mixes operators and fields');
    return withIdFirst({ ...clone(u || {}), _id: doc._id });
  }
  const out = clone(doc);
  const { $setOnInsert, ...ops } = u;
  if (inserting && $setOnInsert) applyUpdate(out, { $set: $setOnInsert });
  for (const [op, arg] of Object.entries(ops)) applyUpdate(out, { [op]: arg }, arrayFilters);
  if (idKey(out._id) !== idKey(doc._id))
    throw new CommandError(66, 'ImmutableField', "Performing an update on the path '_id' would modify the immutable field '_id'");
  return out;
}

// The equality fields of a query, as the base of an upserted document.
function upsertSeed(q) {
  const seed = {};
  const take = (cond) => {
    for (const [k, v] of Object.entries(cond || {})) {
      if (k === '$and' && Array.isArray(v)) v.forEach(take);
      else if (k.startsWith('$')) continue;
      else if (v && typeof v === 'object' && !Array.isArray(v) && !(v instanceof ObjectId) && !(v instanceof Date) && Object.keys(v).some((x) => x.startsWith('$'))) {
        if ('$eq' in v) applyUpdate(seed, { $set: { [k]: v.$eq } });
      } else applyUpdate(seed, { $set: { [k]: v } });
    }
  };
  take(q);
  return seed;
}

function insertDoc(coll, doc, dbName, collName) {
  const d = withIdFirst(clone(doc));
  if (d._id === undefined) d._id = new ObjectId();
  const key = idKey(d._id);
  if (coll.has(key))
    throw new CommandError(11000, 'DuplicateKey', `E11000 duplicate key error collection: ${dbName}.${collName} index: _id_ dup key: { _id: ${EJSON.stringify(d._id)} }`);
  coll.set(key, withIdFirst(d));
  return d._id;
}

// One update statement; returns {n, nModified, upsertedId}.
function updateOne(dbName, collName, st) {
  const coll = collection(dbName, collName, true);
  let matched = runFind(dbName, collName, st.q, {});
  if (!st.multi) matched = matched.slice(0, 1);
  let nModified = 0;
  for (const m of matched) {
    const key = idKey(m._id);
    const before = coll.get(key);
    const after = updatedDoc(before, st.u, st.arrayFilters, false);
    if (!sameBytes(before, after)) {
      coll.set(key, after);
      nModified++;
    }
  }
  if (matched.length === 0 && st.upsert) {
    const seed = isOperatorUpdate(st.u) || Array.isArray(st.u) ? upsertSeed(st.q) : {};
    if (seed._id === undefined) seed._id = st.q && st.q._id !== undefined && typeof st.q._id !== 'object' ? st.q._id : new ObjectId();
    const doc = updatedDoc(withIdFirst(seed), st.u, st.arrayFilters, true);
    if (doc._id === undefined) doc._id = seed._id;
    const id = insertDoc(coll, doc, dbName, collName);
    return { n: 1, nModified: 0, upsertedId: id };
  }
  return { n: matched.length, nModified };
}

function deleteMatching(dbName, collName, q, limit) {
  const coll = collection(dbName, collName, false);
  if (!coll) return 0;
  let matched = runFind(dbName, collName, q, {});
  if (Number(limit) === 1) matched = matched.slice(0, 1);
  for (const m of matched) coll.delete(idKey(m._id));
  return matched.length;
}

// Runs each statement; an ordered batch stops at the first error.
function writeBatch(items, ordered, fn) {
  const writeErrors = [];
  items.forEach((item, index) => {
    if (ordered !== false && writeErrors.length) return;
    try {
      fn(item, index);
    } catch (e) {
      if (!(e instanceof CommandError)) throw e;
      writeErrors.push({ index, code: e.code, errmsg: e.message });
    }
  });
  return writeErrors;
}

// ---- commands ----

function helloReply() {
  return {
    helloOk: true, ismaster: true, isWritablePrimary: true, maxBsonObjectSize: 16777216,
    maxMessageSizeBytes: MAX_MESSAGE, maxWriteBatchSize: 100000, localTime: new Date(),
    logicalSessionTimeoutMinutes: 30, connectionId: stats.totalCreated, minWireVersion: 0,
    maxWireVersion: 17, readOnly: false, ok: 1,
  };
}

const commands = {
  hello: helloReply,
  ismaster: helloReply,
  ping: () => ({ ok: 1 }),
  buildinfo: () => ({ version: '6.0.0', versionArray: [6, 0, 0, 0], bits: 64, maxBsonObjectSize: 16777216, ok: 1 }),
  endsessions: () => ({ ok: 1 }),
  serverstatus: () => ({ connections: { current: stats.current, totalCreated: stats.totalCreated }, ok: 1 }),
  // Restores the seed file's contents (test-only admin command).
  reset: () => {
    loadSeed();
    cursors.clear();
    return { ok: 1 };
  },
  find: (cmd, db) => {
    const docs = runFind(db, cmd.find, cmd.filter, cmd);
    const size = cmd.singleBatch || Number(cmd.limit) < 0 ? docs.length || 1 : Number(cmd.batchSize || 0);
    return cursorReply(`${db}.${cmd.find}`, docs, size, true);
  },
  getmore: (cmd, db) => getMore(cmd, db),
  killcursors: (cmd) => {
    const ids = (cmd.cursors || []).map((c) => BigInt(c.toString()).toString());
    ids.forEach((id) => cursors.delete(id));
    return { cursorsKilled: (cmd.cursors || []), cursorsNotFound: [], cursorsAlive: [], cursorsUnknown: [], ok: 1 };
  },
  aggregate: (cmd, db) => {
    if (!Array.isArray(cmd.pipeline)) throw new CommandError(14, 'TypeMismatch', "'pipeline' option must be specified as an array");
    const collName = typeof cmd.aggregate === 'string' ? cmd.aggregate : null;
    const docs = runAggregate(db, collName, cmd.pipeline);
    return cursorReply(`${db}.${collName || '$cmd.aggregate'}`, docs, Number((cmd.cursor || {}).batchSize || 0), true);
  },
  count: (cmd, db) => ({ n: runFind(db, cmd.count, cmd.query, { skip: cmd.skip, limit: cmd.limit }).length, ok: 1 }),
  insert: (cmd, db) => {
    const coll = collection(db, cmd.insert, true);
    let n = 0;
    const writeErrors = writeBatch(cmd.documents || [], cmd.ordered, (doc) => {
      insertDoc(coll, doc, db, cmd.insert);
      n++;
    });
    return { n, ...(writeErrors.length ? { writeErrors } : {}), ok: 1 };
  },
  update: (cmd, db) => {
    let n = 0, nModified = 0;
    const upserted = [];
    const writeErrors = writeBatch(cmd.updates || [], cmd.ordered, (st, index) => {
      const r = updateOne(db, cmd.update, st);
      n += r.n;
      nModified += r.nModified;
      if (r.upsertedId !== undefined) upserted.push({ index, _id: r.upsertedId });
    });
    return { n, nModified, ...(upserted.length ? { upserted } : {}), ...(writeErrors.length ? { writeErrors } : {}), ok: 1 };
  },
  delete: (cmd, db) => {
    let n = 0;
    const writeErrors = writeBatch(cmd.deletes || [], cmd.ordered, (st) => {
      n += deleteMatching(db, cmd.delete, st.q, st.limit);
    });
    return { n, ...(writeErrors.length ? { writeErrors } : {}), ok: 1 };
  },
  findandmodify: (cmd, db) => {
    const name = cmd.findAndModify || cmd.findandmodify;
    const coll = collection(db, name, true);
    const found = runFind(db, name, cmd.query, { sort: cmd.sort, limit: 1 })[0];
    const project = (doc) => (doc && cmd.fields && Object.keys(cmd.fields).length ? new mingo.Query({}, queryOptions).find([doc], cmd.fields).all()[0] : doc) || null;
    if (cmd.remove) {
      if (found) coll.delete(idKey(found._id));
      return { lastErrorObject: { n: found ? 1 : 0 }, value: project(found), ok: 1 };
    }
    if (found) {
      const after = updatedDoc(coll.get(idKey(found._id)), cmd.update, cmd.arrayFilters, false);
      coll.set(idKey(found._id), after);
      return { lastErrorObject: { n: 1, updatedExisting: true }, value: project(cmd.new ? after : found), ok: 1 };
    }
    if (!cmd.upsert) return { lastErrorObject: { n: 0, updatedExisting: false }, value: null, ok: 1 };
    const r = updateOne(db, name, { q: cmd.query, u: cmd.update, upsert: true, arrayFilters: cmd.arrayFilters });
    const doc = coll.get(idKey(r.upsertedId));
    return { lastErrorObject: { n: 1, updatedExisting: false, upserted: r.upsertedId }, value: cmd.new ? project(doc) : null, ok: 1 };
  },
  create: (cmd, db) => {
    if (collection(db, cmd.create, false)) throw new CommandError(48, 'NamespaceExists', `Collection ${db}.${cmd.create} already exists.`);
    collection(db, cmd.create, true);
    return { ok: 1 };
  },
  createindexes: (cmd, db) => {
    const existed = !!collection(db, cmd.createIndexes, false);
    collection(db, cmd.createIndexes, true);
    return { createdCollectionAutomatically: !existed, numIndexesBefore: 1, numIndexesAfter: 1 + (cmd.indexes || []).length, ok: 1 };
  },
  drop: (cmd, db) => {
    const d = database(db, false);
    if (!d || !d.has(cmd.drop)) throw new CommandError(26, 'NamespaceNotFound', 'ns not found');
    d.delete(cmd.drop);
    return { ns: `${db}.${cmd.drop}`, nIndexesWas: 1, ok: 1 };
  },
  dropdatabase: (cmd, db) => {
    dbs.delete(db);
    return { dropped: db, ok: 1 };
  },
  listdatabases: (cmd) => {
    let list = [...dbs.keys()].map((name) => ({ name, sizeOnDisk: 0, empty: dbs.get(name).size === 0 }));
    if (cmd.filter) list = new mingo.Query(cmd.filter, queryOptions).find(list).all();
    if (cmd.nameOnly) list = list.map(({ name }) => ({ name }));
    return { databases: list, totalSize: 0, ok: 1 };
  },
  listcollections: (cmd, db) => {
    const d = database(db, false);
    let list = d ? [...d.keys()].map((name) => ({ name, type: 'collection', options: {}, info: { readOnly: false } })) : [];
    if (cmd.filter) list = new mingo.Query(cmd.filter, queryOptions).find(list).all();
    return cursorReply(`${db}.$cmd.listCollections`, list, Number((cmd.cursor || {}).batchSize || 0), true);
  },
};

function runCommand(cmd) {
  const name = Object.keys(cmd)[0] || '';
  const db = cmd.$db || 'admin';
  const fn = commands[name.toLowerCase()];
  if (args.verbose) console.error(`mongo-server: ${db} ${name}`);
  try {
    if (!fn) throw new CommandError(59, 'CommandNotFound', `no such command: '${name}'`);
    return fn(cmd, db);
  } catch (e) {
    if (e instanceof CommandError) return { ok: 0, errmsg: e.message, code: e.code, codeName: e.codeName };
    return { ok: 0, errmsg: String(e && e.message ? e.message : e), code: 8, codeName: 'UnknownError' };
  }
}

// ---- framing ----

function header(length, requestId, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(length, 0);
  h.writeInt32LE(requestId, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

let nextRequestId = 1;

function replyMsg(responseTo, body) {
  const doc = BSON.serialize(body);
  const payload = Buffer.concat([Buffer.from([0, 0, 0, 0]), Buffer.from([0]), doc]);
  return Buffer.concat([header(16 + payload.length, nextRequestId++, responseTo, OP_MSG), payload]);
}

function replyLegacy(responseTo, body) {
  const doc = BSON.serialize(body);
  const fixed = Buffer.alloc(20);
  fixed.writeInt32LE(0, 0);
  fixed.writeBigInt64LE(0n, 4);
  fixed.writeInt32LE(0, 12);
  fixed.writeInt32LE(1, 16);
  return Buffer.concat([header(36 + doc.length, nextRequestId++, responseTo, OP_REPLY), fixed, doc]);
}

function readDoc(buf, off) {
  const len = buf.readInt32LE(off);
  if (len < 5 || off + len > buf.length) throw new Error('bad document length');
  return { doc: BSON.deserialize(buf.subarray(off, off + len)), end: off + len };
}

function handleMessage(msg, socket) {
  const requestId = msg.readInt32LE(4);
  const opCode = msg.readInt32LE(12);
  if (opCode === OP_QUERY) {
    let off = 20;
    const nsEnd = msg.indexOf(0, off);
    const ns = msg.toString('utf8', off, nsEnd);
    off = nsEnd + 1 + 8;
    const { doc } = readDoc(msg, off);
    const cmd = doc.$query || doc.query || doc;
    cmd.$db = ns.split('.')[0];
    socket.write(replyLegacy(requestId, runCommand(cmd)));
    return;
  }
  if (opCode !== OP_MSG) throw new Error(`unsupported opCode ${opCode}`);
  const flags = msg.readUInt32LE(16);
  const end = msg.length - (flags & MSG_CHECKSUM_PRESENT ? 4 : 0);
  let off = 20;
  let body = null;
  const sequences = {};
  while (off < end) {
    const kind = msg[off++];
    if (kind === 0) {
      const r = readDoc(msg, off);
      body = r.doc;
      off = r.end;
    } else if (kind === 1) {
      const size = msg.readInt32LE(off);
      const secEnd = off + size;
      const idEnd = msg.indexOf(0, off + 4);
      const id = msg.toString('utf8', off + 4, idEnd);
      let p = idEnd + 1;
      const docs = [];
      while (p < secEnd) {
        const r = readDoc(msg, p);
        docs.push(r.doc);
        p = r.end;
      }
      sequences[id] = docs;
      off = secEnd;
    } else {
      throw new Error(`unknown section kind ${kind}`);
    }
  }
  if (!body) throw new Error('OP_MSG without a body');
  Object.assign(body, sequences);
  const reply = runCommand(body);
  if (!(flags & MSG_MORE_TO_COME)) socket.write(replyMsg(requestId, reply));
}

const server = net.createServer((socket) => {
  stats.current++;
  stats.totalCreated++;
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 4) {
      const len = pending.readInt32LE(0);
      if (len < 16 || len > MAX_MESSAGE) {
        socket.destroy();
        return;
      }
      if (pending.length < len) break;
      const msg = pending.subarray(0, len);
      pending = pending.subarray(len);
      try {
        handleMessage(msg, socket);
      } catch (e) {
        if (args.verbose) console.error(`mongo-server: ${e.message}`);
        socket.destroy();
        return;
      }
    }
  });
  socket.on('close', () => stats.current--);
  socket.on('error', () => {});
});

function parseArgs(argv) {
  const out = { port: 0, seed: '', verbose: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') out.port = Number(argv[++i]);
    else if (argv[i] === '--seed') out.seed = argv[++i];
    else if (argv[i] === '--verbose') out.verbose = true;
    else {
      console.error(`usage: server.js [--port N] [--seed FILE] [--verbose]`);
      process.exit(2);
    }
  }
  return out;
}

loadSeed();
server.listen(args.port, '127.0.0.1', () => {
  console.log(`mongo-server listening on 127.0.0.1:${server.address().port}`);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
