// The page's worker: it runs the library (bundle.js, bundle.wasm) on the
// user's file, away from the page's thread, so that the page stays
// responsive and the work can be cancelled by ending the worker. The file is
// read a slice at a time with FileReaderSync: no copy of the whole container
// is made beside the one the browser keeps for the file.
'use strict';
importScripts('bundle.js', 'fflate.js');

const decoder = new TextDecoder();
let lib = null;
let file = null; // the container opened last
let lastProgress = 0;

function post(message, transfer) {
    self.postMessage(message, transfer || []);
}

// Progress in steps of a two-hundredth of the work, so that a large
// container costs a few hundred messages, whatever its size.
function progress(done, total) {
    if (done >= total || done - lastProgress >= total / 200) {
        lastProgress = done;
        post({ type: 'progress', done, total });
    }
}

// A file that cannot be read (changed or gone since it was chosen) reads
// short, and its fault, kept here, is the job's: the library's own words for
// the short read ("Unexpected end of file") would not say what happened.
// What was read and why it failed are kept, and the line made by the
// library once the call that met it is over.
let readFault = null;
const reader = new FileReaderSync();
function readBytes(blob, start, end, label) {
    if (readFault)
        return new Uint8Array(0);
    try {
        const bytes = new Uint8Array(reader.readAsArrayBuffer(blob.slice(start, end)));
        unswept += bytes.length;
        return bytes;
    } catch (e) {
        failedRead(e, label || blob.name);
        return new Uint8Array(0);
    }
}
// The browser's error for a file it would not give, kept as the job's
// read fault, in words that say what happened.
function failedRead(e, label) {
    const reason = e.name === 'NotReadableError' ? 'It changed or went away after it was chosen'
        : e.message || e.name || String(e);
    readFault = { label, reason };
}
function readSlice(blob, offset, dst, label) {
    const end = Math.min(blob.size, offset + dst.length);
    if (end <= offset)
        return 0;
    const bytes = readBytes(blob, offset, end, label);
    dst.set(bytes);
    return bytes.length;
}

// The file is read ahead in windows: each slice read costs a trip to the
// browser's file store, whatever its size. Reading through, the library
// asks for a few hundred KiB at a time, and the window is 8 MiB. The index
// reads each member's wrapper alone, a member apart: there the window is
// 256 KiB, which holds hundreds of small members' wrappers (a trip for each
// made 100,000 members take a minute) and costs a large member's little.
const readWindow = 8 << 20;
const indexWindow = 256 << 10;
let ahead = { offset: 0, bytes: new Uint8Array(0) };
let windowSize = readWindow;
// The buffers FileReaderSync returns are freed only when the worker's
// collector runs, and through one long call of the library (a container
// read through) nothing wakes it: reading 3 GiB took the renderer to
// 1.09 GB. Short-lived objects, some 10 MB of them a window, fill the young
// generation, and its collection frees the windows read before: 325 MiB.
// Only while reading through: a member's read or the zip's, which read a
// window a member, grow the renderer more by the young generation than they
// free.
// Elsewhere (a member downloaded, a large file packed), the collector is
// made to run once 8 MiB (a window) have been read since it last ran: downloading a
// member of 64 MiB held every window read, and packing four files of
// 64 MiB each file's bytes.
let readingThrough = false;
let unswept = 0;
const sweepEvery = 8 << 20;
function sweepIfDue() {
    if (readingThrough || unswept >= sweepEvery) {
        letCollectorRun();
        unswept = 0;
    }
}
function letCollectorRun() {
    const junk = new Array(20000);
    for (let k = 0; k < junk.length; k++)
        junk[k] = new Array(64);
    return junk.length;
}
function readAhead(offset, dst) {
    let start = offset - ahead.offset;
    if (start < 0 || start + dst.length > ahead.bytes.length) {
        if (dst.length >= windowSize)
            return readSlice(file, offset, dst);
        const end = Math.min(file.size, offset + windowSize);
        sweepIfDue();
        ahead = { offset, bytes: end > offset ? readBytes(file, offset, end) : new Uint8Array(0) };
        start = 0;
    }
    const got = Math.max(0, Math.min(dst.length, ahead.bytes.length - start));
    dst.set(ahead.bytes.subarray(start, start + got));
    return got;
}

// The listing's events on their way to the page: sent when there are many,
// or when a tenth of a second has passed since the last were, so that a
// slow container's rows still come as they are read.
let events = [];
let eventsSent = 0;
function queue(event) {
    events.push(event);
    if (events.length >= 2000 || performance.now() - eventsSent > 100)
        flushEvents();
}
function flushEvents() {
    if (events.length)
        post({ type: 'entries', events });
    events = [];
    eventsSent = performance.now();
}

// What the library calls back; each job sets the parts it uses.
const host = {
    readAt(offset, dst) {
        const got = readAhead(offset, dst);
        progress(offset + got, file.size);
        return got;
    },
    // The listing's events, each with the library's words for it, sent in
    // batches: a message an entry would make the page's thread wake a
    // hundred thousand times for a container of as many members.
    count(entries, line) { queue({ type: 'count', entries, line: decoder.decode(line) }); },
    dir(name, path, depth, line, zipPath, unwritable) {
        queue({ type: 'dir', name: decoder.decode(name), path: decoder.decode(path), depth,
                line: decoder.decode(line), zipPath: decoder.decode(zipPath), unwritable: decoder.decode(unwritable) });
    },
    member(name, path, depth, size, compressed, line, sizeWords, zipPath, unwritable) {
        queue({ type: 'member', name: decoder.decode(name), path: decoder.decode(path), depth, size, compressed,
                line: decoder.decode(line), sizeWords: decoder.decode(sizeWords), zipPath: decoder.decode(zipPath),
                unwritable: decoder.decode(unwritable) });
    },
    checked(expanded, line, expandedWords, verdict) {
        queue({ type: 'checked', expanded, line: decoder.decode(line), expandedWords: decoder.decode(expandedWords),
                verdict: decoder.decode(verdict) });
    },
    piece() {},
    load() { return 0; },
    writeAt() {},
    truncate() {},
};

function text(ptr) {
    const heap = lib.HEAPU8;
    let end = ptr;
    while (heap[end] !== 0)
        end++;
    return decoder.decode(heap.slice(ptr, end));
}

// The fault a call of the library returned, or the read fault behind it.
function message(ptr) {
    const said = text(ptr);
    return said && readFault ? readFaultLine(readFault.label, readFault.reason) : said;
}

function readFaultLine(label, reason) {
    const labelPtr = cString(label);
    const reasonPtr = cString(reason);
    const line = text(lib._web_read_fault(labelPtr, reasonPtr));
    lib._free(labelPtr);
    lib._free(reasonPtr);
    return line;
}

// Loaded at once, not at the first job, so that the page needs nothing more
// from the network once it has started. The format's header block, for the
// page's words, comes with the news.
let headerName = '';
const loading = createBundle({ host }).then(m => {
    lib = m;
    headerName = text(lib._web_header_name());
    post({ type: 'ready', headerName, headerSize: lib._web_header_size() });
});
async function ready() {
    await loading;
}

// A member's bytes, or its first `most` of them, as a list of pieces; or,
// given a file of the page's own to write them to, there.
function readMember(index, most, out) {
    const parts = [];
    let at = 0;
    host.piece = out ? bytes => { out.writeAt(at, bytes); at += bytes.length; } : bytes => { parts.push(bytes.slice()); };
    const fault = message(lib._web_read(index, most));
    host.piece = () => {};
    return { parts, fault };
}

// What the page downloads goes, where the browser allows it, to a file of
// the page's own in the origin's private file system, written as it is
// made: the browser then downloads that file from disk, and no copy of it
// is held in memory. The page names the file; null where there is none to
// be had (a browser without it, a context that is not secure, no room).
async function ownFile(name) {
    if (!name || !self.navigator.storage || !navigator.storage.getDirectory)
        return null;
    try {
        const root = await navigator.storage.getDirectory();
        const handle = await root.getFileHandle(name, { create: true });
        if (!handle.createSyncAccessHandle)
            return null;
        const access = await handle.createSyncAccessHandle();
        access.truncate(0);
        return new OwnFile(access);
    } catch (e) {
        return null;
    }
}

// Writes to such a file, gathered: the packer writes many small pieces in
// order, then comes back to fill in its tables, and each write costs a trip
// to the browser. A write that fails is kept, and the rest not written.
class OwnFile {
    constructor(access) {
        this.access = access;
        this.buffer = new Uint8Array(4 << 20);
        this.base = 0; // the file's offset of buffer[0]
        this.length = 0;
        this.failed = null;
    }
    writeAt(offset, data) {
        if (this.failed)
            return;
        try {
            const start = offset - this.base;
            if (start >= 0 && start <= this.length && start + data.length <= this.buffer.length) {
                this.buffer.set(data, start);
                this.length = Math.max(this.length, start + data.length);
                return;
            }
            this.flush();
            if (data.length >= this.buffer.length) {
                this.write(data, offset);
                this.base = offset + data.length;
            } else {
                this.base = offset;
                this.buffer.set(data, 0);
                this.length = data.length;
            }
        } catch (e) {
            this.failed = e;
        }
    }
    write(data, at) {
        for (let done = 0; done < data.length;) {
            const n = this.access.write(data.subarray(done), { at: at + done });
            if (!(n > 0))
                throw new Error('The browser wrote none of it');
            done += n;
        }
    }
    flush() {
        if (this.length)
            this.write(this.buffer.subarray(0, this.length), this.base);
        this.base += this.length;
        this.length = 0;
    }
    truncate(size) {
        if (this.failed)
            return;
        try {
            this.flush();
            this.access.truncate(size);
            this.base = Math.min(this.base, size);
        } catch (e) {
            this.failed = e;
        }
    }
    // Done with: true where every byte was written.
    close() {
        try {
            if (!this.failed) {
                this.flush();
                this.access.flush();
            }
        } catch (e) {
            this.failed = e;
        }
        this.access.close();
        return !this.failed;
    }
}

function headerBlock() {
    const size = lib._web_header_size();
    const ptr = lib._malloc(size);
    const ok = lib._web_header(ptr);
    const bytes = lib.HEAPU8.slice(ptr, ptr + size);
    lib._free(ptr);
    return ok ? bytes : null;
}

function open(f) {
    file = f;
    ahead = { offset: 0, bytes: new Uint8Array(0) };
    lastProgress = 0;
    post({ type: 'progress', done: 0, total: file.size });
    eventsSent = performance.now();
    const namePtr = cString(f.name);
    queue({ type: 'start', line: text(lib._web_listing_start(namePtr)) });
    lib._free(namePtr);
    readingThrough = true;
    const fault = message(lib._web_list(file.size));
    readingThrough = false;
    flushEvents();
    post({ type: 'listed', fault });
    index(f);
}

function index(f) {
    file = f;
    ahead = { offset: 0, bytes: new Uint8Array(0) };
    windowSize = indexWindow;
    const fault = message(lib._web_index(file.size));
    windowSize = readWindow;
    // The window is done with: its bytes are not kept for the next job.
    ahead = { offset: 0, bytes: new Uint8Array(0) };
    post({ type: 'indexed', entries: lib._web_entries(), fault });
}

// Every entry given, as unwrap-bundle writes the tree, the header block's
// copy first, in one zip, its bytes handed to keep(chunk) in order as they
// are made: true while it takes more. fflate deflates each member as its
// pieces arrive. The fault, if any.
function zipInto(entries, keep) {
    lastProgress = 0;
    let failed = null;
    let taken = true;
    const archive = new fflate.Zip((err, chunk) => {
        if (err)
            failed = String(err);
        else if (taken)
            taken = keep(chunk);
    });
    const add = (name, parts) => {
        const member = new fflate.ZipDeflate(name, { level: 6 });
        archive.add(member);
        if (parts.length === 0)
            member.push(new Uint8Array(0), true);
        parts.forEach((p, i) => member.push(p, i === parts.length - 1));
    };
    add(headerName, [headerBlock()]);
    let done = 0;
    for (const e of entries) {
        if (failed || !taken)
            break;
        if (e.isDir) {
            const dir = new fflate.ZipPassThrough(e.zipPath + '/');
            archive.add(dir);
            dir.push(new Uint8Array(0), true);
        } else {
            // Deflated as its pieces come, not held whole first.
            const member = new fflate.ZipDeflate(e.zipPath, { level: 6 });
            archive.add(member);
            host.piece = bytes => member.push(bytes.slice(), false);
            const fault = message(lib._web_read(e.index, -1));
            host.piece = () => {};
            if (fault)
                return fault;
            member.push(new Uint8Array(0), true);
        }
        progress(++done, entries.length);
    }
    archive.end();
    return failed;
}

// The zip goes, as it is made, to the file of the page's own given (own):
// the browser downloads it from there, and no copy is held here. Without
// one, or where the file could not be written (no room left for the
// origin), it is made again into the browser's blob store, 16 MiB at a
// time, which may keep it on disk: held here, a zip of a large container
// held the worker's memory at its size, and more.
function zip(entries, own) {
    if (own) {
        let at = 0;
        const fault = zipInto(entries, chunk => {
            own.writeAt(at, chunk);
            at += chunk.length;
            return !own.failed;
        });
        if (own.close() || fault)
            return fault ? { fault } : { stored: true };
    }
    const out = [];
    let pending = [];
    let pendingSize = 0;
    const fault = zipInto(entries, chunk => {
        pending.push(chunk);
        pendingSize += chunk.length;
        if (pendingSize >= 16 << 20) {
            out.push(new Blob(pending));
            pending = [];
            pendingSize = 0;
        }
        return true;
    });
    if (fault)
        return { fault };
    return { blob: new Blob(out.concat(pending), { type: 'application/zip' }) };
}

// The container as the sink gives it: pieces in order of offset, written
// over where the packer comes back to fill in its tables.
class Pieces {
    constructor() { this.list = []; this.end = 0; }
    writeAt(offset, data) {
        let at = offset;
        let from = 0;
        if (at < this.end) {
            let lo = 0, hi = this.list.length - 1;
            while (lo < hi) {
                const mid = (lo + hi + 1) >> 1;
                if (this.list[mid].offset <= at) lo = mid; else hi = mid - 1;
            }
            for (let i = lo; i < this.list.length && from < data.length; i++) {
                const p = this.list[i];
                const start = at - p.offset;
                const n = Math.min(p.bytes.length - start, data.length - from);
                p.bytes.set(data.subarray(from, from + n), start);
                from += n;
                at += n;
            }
        }
        if (from < data.length) {
            this.list.push({ offset: at, bytes: data.slice(from) });
            this.end = at + (data.length - from);
        }
    }
    truncate(size) {
        while (this.list.length && this.list[this.list.length - 1].offset >= size)
            this.list.pop();
        const last = this.list[this.list.length - 1];
        if (last && last.offset + last.bytes.length > size)
            last.bytes = last.bytes.slice(0, size - last.offset);
        this.end = Math.min(this.end, size);
    }
}

// The folder given, packed as wrap-bundle packs it: paths are below the
// folder's own name, which the faults name as wrap-bundle names <dir>. The
// library asks for each file by its number here, the header block's too,
// naming it as its faults do. A folder the page could not walk through
// (unwalked: the browser's reason) is a read fault of the folder, or of
// the file it could not give (unreadable: its path). A small file comes
// read already, its size bytes at offset in buffers[buffer]; a large one as
// its File, read here; one the page failed to read with the browser's error
// (failed), whose load gives not even nothing: -1, which no length is, so
// that the library stops there, even at a file of no bytes.
function pack(root, entries, buffers, store, unwalked, unreadable, own) {
    if (unwalked)
        return { fault: readFaultLine(unreadable || root, unwalked) };
    let total = 0;
    const rootPtr = cString(root);
    lib._web_pack_begin(rootPtr);
    lib._free(rootPtr);
    entries.forEach((e, id) => {
        // A file that came as its File is asked its size here, off the
        // page's thread; one read already is as long as its bytes.
        e.size = e.isDir ? 0 : e.file ? e.file.size : e.size;
        total += e.size;
        const path = cString(e.path);
        lib._web_pack_add(path, e.size, e.isDir, id);
        lib._free(path);
    });
    let loaded = 0;
    host.load = (id, shown, dst) => {
        const e = entries[id];
        let got = 0;
        if (e.failed) {
            failedRead(e.failed, decoder.decode(shown));
            return -1;
        }
        if (e.buffer !== undefined) {
            dst.set(new Uint8Array(buffers[e.buffer], e.offset, e.size));
            got = e.size;
        } else if (e.file && e.file.size === dst.length) {
            sweepIfDue();
            got = readSlice(e.file, 0, dst, decoder.decode(shown));
        }
        loaded += got;
        progress(loaded, total);
        return got;
    };
    const packInto = out => {
        loaded = 0;
        lastProgress = 0;
        host.writeAt = (offset, bytes) => out.writeAt(offset, bytes);
        host.truncate = size => out.truncate(size);
        return message(lib._web_pack(store));
    };
    if (own) {
        const fault = packInto(own);
        if (own.close() || fault)
            return fault ? { fault } : { stored: true };
        // The file could not be written (no room left for the origin): the
        // container is made again in memory.
    }
    const out = new Pieces();
    const fault = packInto(out);
    if (fault)
        return { fault };
    return { blob: new Blob(out.list.map(p => p.bytes), { type: 'application/octet-stream' }) };
}

const encoder = new TextEncoder();
function cString(s) {
    const bytes = encoder.encode(s);
    const ptr = lib._malloc(bytes.length + 1);
    lib.HEAPU8.set(bytes, ptr);
    lib.HEAPU8[ptr + bytes.length] = 0;
    return ptr;
}

self.onmessage = async event => {
    const job = event.data;
    await ready();
    readFault = null;
    switch (job.type) {
    case 'open': open(job.file); break;
    case 'index': index(job.file); break;
    case 'read': {
        // A whole member downloaded goes to a file of the page's own, if
        // it can; a member whose file could not be written, to memory.
        const own = await ownFile(job.own);
        if (own) {
            const { fault } = readMember(job.index, job.most, own);
            if (own.close() || fault) {
                post({ type: 'member-bytes', id: job.id, stored: !fault, parts: [], fault });
                break;
            }
        }
        const { parts, fault } = readMember(job.index, job.most);
        post({ type: 'member-bytes', id: job.id, parts, fault });
        break;
    }
    case 'zip': post({ type: 'zipped', ...zip(job.entries, await ownFile(job.own)) }); break;
    case 'pack': {
        const own = job.unwalked ? null : await ownFile(job.own);
        post({ type: 'packed', ...pack(job.root, job.entries, job.buffers, job.store, job.unwalked, job.unreadable, own) });
        break;
    }
    }
};
