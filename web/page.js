// The page's thread: what the user sees and does. All reading, checking,
// zipping and packing runs in worker.js; this side draws what it reports.
'use strict';

const $ = id => document.getElementById(id);
const hexDigits = n => n.toString(16).padStart(2, '0');

let worker = null;
let container = null; // the File opened last
let rows = [];        // one per entry, in archive order
let indexed = 0;      // entries the worker can read members of
let listingDone = false;
let packedBlob = null;
let packedName = '';
let packedOwn = null; // the name of the page's own file that holds it, if one does
let job = null;       // what the worker is doing: { words, done(message) }
let nextRead = 0;
const reads = new Map();
// The format's header block, as the library tells it once loaded: the name
// of its copy in a tree, and its size.
let headerBlock = { name: '', size: 0 };

// A worker ended by Cancel may still have an event on its way (a script it
// was loading fails as it ends): only the worker of now is heard.
function startWorker() {
    const mine = new Worker('worker.js');
    worker = mine;
    mine.onmessage = event => {
        if (worker === mine)
            onWorker(event.data);
    };
    mine.onerror = event => {
        if (worker !== mine)
            return;
        showFault('The page\'s worker failed: ' + (event.message || 'unknown error'));
        finish('Stopped.');
    };
}

// data-jobs counts the jobs begun, for anyone automating the page to wait on.
function begin(words, total) {
    job = { words };
    document.body.dataset.jobs = String(Number(document.body.dataset.jobs || 0) + 1);
    $('status').textContent = words;
    $('progress').value = 0;
    $('progress').max = total > 0 ? total : 1;
    $('busy').hidden = false;
    document.body.classList.add('working');
}

function finish(words) {
    job = null;
    if (drawQueued)
        draw();
    $('busy').hidden = true;
    document.body.classList.remove('working');
    $('status').textContent = words;
    updateButtons();
}

// A fault as the worker gives it, made one line by the library as the
// programs make theirs; or one of the page's own, which hold no name.
function showFault(text) {
    const f = $('fault');
    f.textContent = text;
    f.hidden = !text;
}

function updateButtons() {
    $('download-all').disabled = !listingDone || job !== null || indexed === 0 || !rows.some(r => r.complete);
    for (const row of rows.slice(shown.first, shown.end)) {
        if (!row.tr)
            continue;
        for (const b of row.tr.querySelectorAll('button'))
            b.disabled = !canRead(row);
    }
}

function canRead(row) {
    return job === null && row.complete && row.index < indexed;
}

// The table draws only the rows in its view, and a few about them, so that a
// container of a hundred thousand members costs the page a hundred rows: the
// rest are spacers as tall as the rows they stand for. Each row drawn keeps
// the hooks (data-path, data-role) and its place (aria-rowindex).
const overscan = 30;
let rowHeight = 0;  // measured from the first row drawn
let shown = { first: 0, end: 0 };
let drawQueued = false;

function drawSoon() {
    if (!drawQueued) {
        drawQueued = true;
        requestAnimationFrame(() => { if (drawQueued) draw(); });
    }
}

function draw() {
    drawQueued = false;
    const view = $('table-view');
    const height = rowHeight || 32;
    const first = Math.max(0, Math.floor(view.scrollTop / height) - overscan);
    const end = Math.min(rows.length, first + Math.ceil((view.clientHeight || 600) / height) + 2 * overscan);
    for (const row of rows.slice(shown.first, shown.end))
        if (row.tr && (row.index < first || row.index >= end))
            row.tr = null;
    const trs = [];
    for (let i = first; i < end; i++)
        trs.push(rows[i].tr || (rows[i].tr = rowElement(rows[i])));
    shown = { first, end };
    // The focus stays where it was, on a row that is still drawn.
    const focused = document.activeElement;
    $('rows').replaceChildren(spacer(first * height), ...trs, spacer((rows.length - end) * height));
    if (focused && focused !== document.activeElement && $('rows').contains(focused))
        focused.focus({ preventScroll: true });
    $('table').setAttribute('aria-rowcount', String(rows.length + 1));
    if (!rowHeight && trs.length)
        rowHeight = trs[0].getBoundingClientRect().height || 0;
}

function spacer(px) {
    const tr = document.createElement('tr');
    tr.className = 'spacer';
    tr.setAttribute('aria-hidden', 'true');
    const td = tr.appendChild(document.createElement('td'));
    td.colSpan = 6;
    td.style.height = px + 'px';
    return tr;
}

// A row drawn anew, as its entry stands now.
function redraw(row) {
    if (row.tr) {
        row.tr = null;
        drawSoon();
    }
}

// One row of the table: the path indented by its depth, and the listing's
// own words for the member, as the library gives them.
function rowElement(row) {
    const tr = document.createElement('tr');
    tr.dataset.path = row.path;
    // The roles said, since a phone's width draws the rows as blocks.
    tr.setAttribute('role', 'row');
    tr.setAttribute('aria-rowindex', String(row.index + 2));
    const cells = [];
    for (let i = 0; i < 6; i++) {
        const td = tr.appendChild(document.createElement('td'));
        td.setAttribute('role', 'cell');
        cells.push(td);
    }
    cells[0].className = 'path';
    cells[0].style.paddingLeft = (row.depth - 1) * 1.25 + 0.5 + 'em';
    cells[0].textContent = row.isDir ? row.name + '/' : row.name;
    cells[0].title = row.path;
    if (row.atFault)
        tr.classList.add('at-fault');
    if (row.verdict)
        cells[4].textContent = row.verdict;
    // What unwrap-bundle would meet writing it: the page writes no tree,
    // so the entry is listed, and the line said beside it.
    if (row.unwritable) {
        tr.classList.add('unwritable');
        const said = document.createElement('span');
        said.className = 'unwritable';
        said.textContent = row.unwritable;
        cells[4].appendChild(said);
    }
    if (!row.isDir) {
        cells[1].textContent = row.sizeWords;
        cells[2].textContent = row.compressed ? 'compressed' : 'stored';
        cells[3].textContent = row.expandedWords || '';
        const actions = [['Download', 'download', () => download(row)],
                         ['Preview', 'preview', () => preview(row, false)],
                         ['Hex', 'hex', () => preview(row, true)]];
        for (const [label, role, act] of actions) {
            const b = document.createElement('button');
            b.type = 'button';
            b.textContent = label;
            b.dataset.role = role;
            b.disabled = !canRead(row);
            b.setAttribute('aria-label', label + ' ' + row.path);
            b.addEventListener('click', act);
            cells[5].appendChild(b);
        }
    }
    return tr;
}

function addRow(e) {
    const row = { ...e, tr: null, index: rows.length, complete: e.isDir };
    rows.push(row);
    return row;
}

// The listing's lines, as unwrap-bundle prints them given the container and
// no directory: put together once, when the reading ends, not grown line by
// line.
let listingLines = [];
function listing(text) {
    listingLines.push(text);
}
function showListing() {
    $('listing').textContent = listingLines.join('');
}

// A batch of the listing's events, in the order the library met them.
function onEntry(m) {
    switch (m.type) {
    case 'start':
        listing(m.line);
        break;
    case 'count':
        $('summary').textContent = `${container.name}: header block ${headerBlock.size} bytes, ` +
            `${m.entries} entries (directories and members, the root not counted).`;
        listing(m.line);
        break;
    case 'dir':
        addRow({ name: m.name, path: m.path, depth: m.depth, isDir: true, zipPath: m.zipPath,
                 unwritable: m.unwritable });
        listing(m.line);
        break;
    case 'member':
        addRow({ name: m.name, path: m.path, depth: m.depth, isDir: false, size: m.size,
                 compressed: m.compressed, sizeWords: m.sizeWords, zipPath: m.zipPath, unwritable: m.unwritable });
        listing(m.line);
        break;
    case 'checked': {
        const row = rows[rows.length - 1];
        row.complete = true;
        row.expanded = m.expanded;
        row.expandedWords = m.expandedWords;
        row.verdict = m.verdict;
        redraw(row);
        listing(m.line);
        break;
    }
    }
}

function onWorker(m) {
    switch (m.type) {
    case 'ready':
        headerBlock = { name: m.headerName, size: m.headerSize };
        document.body.dataset.ready = 'true';
        break;
    case 'progress':
        $('progress').max = m.total > 0 ? m.total : 1;
        $('progress').value = m.done;
        if (job)
            $('status').textContent = job.words + ' ' + Math.floor(100 * m.done / Math.max(1, m.total)) + ' %';
        break;
    case 'entries':
        m.events.forEach(onEntry);
        drawSoon();
        break;
    case 'listed':
        listingDone = true;
        showListing();
        if (m.fault) {
            showFault(m.fault);
            const last = rows[rows.length - 1];
            if (last && !last.complete) {
                last.atFault = true;
                redraw(last);
            }
        }
        draw();
        break;
    case 'indexed':
        indexed = m.entries;
        // A fault of the index alone: the file could not be read again.
        if (m.fault && !$('fault').textContent)
            showFault(m.fault);
        // The container indexed again after a cancel, while the job begun
        // since then runs: that job's end is the work's.
        if (!job || !job.indexing) {
            updateButtons();
            break;
        }
        finish(m.fault || rows.length && !rows[rows.length - 1].complete || $('fault').textContent
            ? `${container.name}: read up to a fault; the entries before it are listed.`
            : `${container.name}: every member checked.` + unwritableWords());
        break;
    case 'member-bytes': {
        const done = reads.get(m.id);
        reads.delete(m.id);
        done(m);
        break;
    }
    case 'zipped':
    case 'packed':
        if (job && job.done)
            job.done(m);
        break;
    }
}

// An entry whose name no file system holds: the container is sound, but
// unwrap-bundle stops at the first such, with its line.
function unwritableWords() {
    const first = rows.find(r => r.unwritable);
    return first ? ` unwrap-bundle cannot write the tree: ${first.unwritable}` : '';
}

// How the zip wrote the names it could not write as they are, if any.
function zipNameWords(entries) {
    const renamed = entries.filter(e => e.zipPath !== e.path);
    if (renamed.length === 0)
        return '';
    return ` ${renamed.length} ${renamed.length === 1 ? 'name is' : 'names are'} written otherwise in the zip:` +
        ' each byte that is not UTF-8 text and each character Windows reads apart (\\ : * ? " < > |) as %xx,' +
        ' a name too long for a file system cut short, and a name taken already with ~2, ~3, ….';
}

// What a browser does not show the page of a folder, said with every
// container packed: the page cannot tell that the folder held it.
function unseenWords(picked) {
    return 'A browser shows the page no symbolic link (wrap-bundle refuses one)' +
        (picked ? ', and a folder picker no empty directory and no file whose name is not UTF-8 text' +
            ' (wrap-bundle packs both)' : '') +
        ': if the folder holds one, this container is not wrap-bundle\'s.';
}

// Nothing of the container opened last stays on show.
function closeContainer() {
    container = null;
    rows = [];
    listingLines = [];
    shown = { first: 0, end: 0 };
    rowHeight = 0;
    drawQueued = false;
    indexed = 0;
    listingDone = false;
    $('rows').textContent = '';
    $('listing').textContent = '';
    $('summary').textContent = '';
    $('preview').hidden = true;
    $('tree').hidden = true;
    showFault('');
}

function openContainer(f) {
    // The container open before is done with: not indexed again.
    if (job)
        cancel(false);
    closeContainer();
    container = f;
    putAwayPacked();
    $('tree').hidden = false;
    begin(`Reading ${f.name}…`, f.size);
    job.indexing = true;
    worker.postMessage({ type: 'open', file: f });
}

// What is downloaded is written, where the browser allows it, to a file of
// the page's own in the origin's private file system (worker.js), and
// downloaded from there. Each tab names its files after itself and holds a
// lock of that name while it is open, so that a tab opening later removes
// the files of tabs that are gone.
const tab = Math.random().toString(36).slice(2, 12);
const ownFiles = window.isSecureContext && navigator.locks && navigator.storage && navigator.storage.getDirectory;
let ownCount = 0;
function ownName() {
    return ownFiles ? `download-${tab}-${ownCount++}` : null;
}
// The file as the worker left it; or, should the browser not give it back,
// the fault, in the page's own words (no name: the file's is the page's).
async function ownFileOf(name) {
    try {
        const root = await navigator.storage.getDirectory();
        // Typed as the bytes it is: a browser left to guess a download's
        // type from its bytes adds an extension to the name (README.txt).
        const file = await (await root.getFileHandle(name)).getFile();
        return { file: file.slice(0, file.size, 'application/octet-stream') };
    } catch (e) {
        return { fault: 'The page could not read back what it wrote: ' + (e.message || e.name || String(e)) };
    }
}
// A file done with is removed, at once or, once offered as a download, when
// the browser has surely finished reading it.
function forget(name, offered) {
    if (!name)
        return;
    setTimeout(() => navigator.storage.getDirectory().then(root => root.removeEntry(name)).catch(() => {}),
        offered ? 300000 : 0);
}
// What the worker made, to offer: the file of the page's own it wrote
// (stored), or what it held, held(m). Null where the job that asked is no
// longer the one running (mine); a file not offered is forgotten.
async function made(m, own, mine, held) {
    const kept = m.stored ? await ownFileOf(own) : null;
    if (kept && kept.fault)
        m.fault = kept.fault;
    if (job !== mine || m.fault || !m.stored)
        forget(own);
    if (job !== mine)
        return null;
    return m.fault ? { fault: m.fault } : { blob: m.stored ? kept.file : held(m), stored: m.stored };
}
async function removeLeftovers() {
    if (!ownFiles)
        return;
    navigator.locks.request(`bundle-page-${tab}`, () => new Promise(() => {})).catch(() => {});
    try {
        const held = new Set((await navigator.locks.query()).held.map(l => l.name));
        const root = await navigator.storage.getDirectory();
        for await (const name of root.keys()) {
            const of = /^download-([a-z0-9]+)-\d+$/.exec(name);
            if (of && of[1] !== tab && !held.has(`bundle-page-${of[1]}`))
                root.removeEntry(name).catch(() => {});
        }
    } catch (e) {
        // Nothing to remove, or no way to: the next tab tries again.
    }
}

// The packed container is put away: not offered, and its file removed.
function putAwayPacked() {
    $('packed').hidden = true;
    packedBlob = null;
    forget(packedOwn, true);
    packedOwn = null;
}

function save(blob, name) {
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A member's bytes, in pieces; or, given the name of a file of the page's
// own, written there, where the worker could (m.stored).
function readRow(row, most, own) {
    return new Promise(resolve => {
        const id = nextRead++;
        reads.set(id, resolve);
        worker.postMessage({ type: 'read', index: row.index, most, id, own });
    });
}

async function download(row) {
    begin(`Reading ${row.path}…`, 0);
    const own = ownName();
    job.own = own;
    const mine = job;
    const got = await made(await readRow(row, -1, own), own, mine,
        m => new Blob(m.parts, { type: 'application/octet-stream' }));
    if (!got)
        return;
    if (got.fault) {
        showFault(got.fault);
        finish(`${row.path} could not be read.`);
        return;
    }
    save(got.blob, row.zipPath.split('/').pop());
    if (got.stored)
        forget(own, true);
    finish(`${row.path}: ${row.expanded} bytes saved.`);
}

// A text member's first 64 KiB as text, or any member's first 256 bytes
// as hex: when the bytes are not text, or when asked for.
async function preview(row, asHex) {
    begin(`Reading ${row.path}…`, 0);
    const m = await readRow(row, asHex ? 256 : 65536);
    if (m.fault) {
        showFault(m.fault);
        finish(`${row.path} could not be read.`);
        return;
    }
    const bytes = new Uint8Array(await new Blob(m.parts).arrayBuffer());
    const cut = row.expanded > bytes.length;
    let text = null;
    if (!asHex) {
        try {
            // Streaming, where the bytes are cut short: a character cut in
            // two at the end is no sign that the member is not text.
            text = new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: cut });
            if (/[\u0000-\u0008\u000e-\u001f\u007f]/.test(text))
                text = null;
        } catch (e) {
            text = null;
        }
    }
    if (text !== null) {
        $('preview-title').textContent = `${row.path}` + (cut ? `, its first ${bytes.length} bytes` : '');
        $('preview-text').textContent = text;
    } else {
        const shown = bytes.subarray(0, 256);
        $('preview-title').textContent = `${row.path}, its first ${shown.length} bytes in hex` +
            (asHex ? '' : ' (not text)');
        $('preview-text').textContent = hexdump(shown);
    }
    $('preview').hidden = false;
    finish(`${row.path}: shown below the table.`);
    $('preview-text').focus();
}

function hexdump(bytes) {
    let out = '';
    for (let at = 0; at < bytes.length; at += 16) {
        const line = bytes.subarray(at, at + 16);
        const hex = Array.from(line, hexDigits).join(' ').padEnd(47);
        const ascii = Array.from(line, b => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
        out += `${at.toString(16).padStart(8, '0')}  ${hex}  ${ascii}\n`;
    }
    return out;
}

// The tree as unwrap-bundle writes it: the rows before any fault, a later
// member of a name replacing an earlier one.
function downloadAll() {
    const last = new Map();
    rows.filter(r => r.complete && r.index < indexed).forEach(r => last.set(r.path, r));
    const entries = [...last.values()].sort((a, b) => a.index - b.index)
        .map(r => ({ index: r.index, path: r.path, zipPath: r.zipPath, isDir: r.isDir }));
    begin(`Zipping ${container.name}…`, entries.length);
    const own = ownName();
    job.own = own;
    const mine = job;
    job.done = async m => {
        const got = await made(m, own, mine, z => z.blob);
        if (!got)
            return;
        if (got.fault) {
            showFault(got.fault);
            finish('The zip could not be made.');
            return;
        }
        save(got.blob, container.name + '.out.zip');
        if (got.stored)
            forget(own, true);
        finish(`${container.name}.out.zip saved: ${headerBlock.name} and ${entries.length} entries.` +
            zipNameWords(entries));
    };
    worker.postMessage({ type: 'zip', entries, own });
}

// Packing: the folder's name as wrap-bundle's <dir>, and every path below it;
// or, for a folder the page could not walk through, the browser's reason.
// The entries as the worker takes them, the small files' bytes read here
// first, many at once, into buffers. The browser's cost is a trip for each
// file, which the worker, reading one at a time, paid in full (18 s for
// 20,000 files); handing it the files costs a clone apiece, and so does
// asking a picked file its size (a wait on the page's thread). So a file is
// read as a stream, to its end if it is small: a larger one, or one past
// the budget, goes as its File, for the worker to ask and read.
const smallFile = 256 << 10;
const smallBudget = 64 << 20;
const readTogether = 256;
async function readSmall(entries, buffers, going) {
    const listed = entries.map(e => ({ path: e.path, isDir: e.isDir }));
    let budget = smallBudget;
    // A file's bytes; null for one the worker is to read, a large one; or
    // the browser's error for one it would not give (gone, say, since it
    // was picked), whose fault the worker gives where wrap-bundle would
    // meet it: its size says nothing then (a file gone has none).
    const readOne = async file => {
        const parts = [];
        let length = 0;
        try {
            const reader = file.stream().getReader();
            for (;;) {
                const { done, value } = await reader.read();
                if (done)
                    break;
                parts.push(value);
                length += value.length;
                if (length > smallFile || length > budget) {
                    reader.cancel();
                    return null;
                }
            }
        } catch (err) {
            // A stream's error says only "network error": the file asked
            // once more, whole, gives the browser's error for it.
            const why = await file.arrayBuffer().then(() => err, e => e);
            return { failed: { name: why.name, message: why.message } };
        }
        budget -= length;
        return parts;
    };
    const files = [];
    entries.forEach((e, i) => { if (!e.isDir) files.push(i); });
    for (let at = 0; at < files.length && going(); at += readTogether) {
        const group = files.slice(at, at + readTogether);
        const got = await Promise.all(group.map(i => (budget > 0 ? readOne(entries[i].file) : null)));
        const length = parts => (Array.isArray(parts) ? parts.reduce((m, p) => m + p.length, 0) : 0);
        const size = got.reduce((n, parts) => n + length(parts), 0);
        const buffer = new Uint8Array(size);
        let offset = 0;
        group.forEach((i, k) => {
            if (got[k] === null || got[k].failed) {
                Object.assign(listed[i], { file: entries[i].file, failed: got[k] && got[k].failed });
            } else {
                const start = offset;
                for (const p of got[k]) {
                    buffer.set(p, offset);
                    offset += p.length;
                }
                Object.assign(listed[i], { buffer: buffers.length, offset: start, size: offset - start });
            }
        });
        buffers.push(buffer.buffer);
        $('progress').max = files.length;
        $('progress').value = at + group.length;
    }
    return listed;
}

// A file the browser could not give, found as the folder was walked, is
// named by its path (unreadable), for unwalked's reason.
async function packEntries(root, entries, unwalked, picked, unreadable) {
    if (job)
        cancel(false);
    // The container opened before is done with: its table, its faults and
    // its downloads are not the packing's.
    closeContainer();
    putAwayPacked();
    const store = $('store').checked;
    begin(`Packing ${root}…`, 0);
    const own = ownName();
    job.own = own;
    job.done = async m => {
        const got = await made(m, own, mine, p => p.blob);
        if (!got)
            return;
        if (got.fault) {
            showFault(got.fault);
            finish(`${root || 'The folder'}: no container made.`);
            return;
        }
        const blob = got.blob;
        packedBlob = blob;
        packedOwn = got.stored ? own : null;
        packedName = root.replace(/\.out$/, '') + (root.endsWith('.out') ? '' : '.bin');
        if (!/\.bin$/.test(packedName))
            packedName += '.bin';
        $('packed-words').textContent = `${packedName}, ${blob.size} bytes` + (store ? ', stored' : '');
        $('packed').hidden = false;
        finish(`${root} packed. ` + unseenWords(picked));
        $('download-container').focus();
    };
    const mine = job;
    const buffers = [];
    const listed = await readSmall(entries, buffers, () => job === mine);
    if (job !== mine)
        return;
    worker.postMessage({ type: 'pack', root, entries: listed, buffers, store, unwalked, unreadable, own }, buffers);
}

// A folder picker gives files only, with the folder's name in their paths:
// an empty folder comes as nothing, nameless, and is packed as one.
function packPicked(files) {
    const root = files.length ? files[0].webkitRelativePath.split('/')[0] : '';
    const entries = [];
    const dirs = new Set();
    for (const f of files) {
        // The browser writes a backslash of a name as a slash in the
        // relative path; the file's own name keeps it, for the refusal.
        const parts = f.webkitRelativePath.split('/').slice(1);
        parts.splice(parts.length - f.name.split('\\').length, Infinity, f.name);
        for (let i = 1; i < parts.length; i++)
            dirs.add(parts.slice(0, i).join('/'));
        entries.push({ path: parts.join('/'), isDir: false, file: f });
    }
    for (const d of dirs)
        entries.push({ path: d, isDir: true });
    packEntries(root, entries, undefined, true);
}

// A dropped folder is walked through its entries, so that empty
// directories come too.
async function walkDropped(dir) {
    const entries = [];
    const readAll = d => new Promise((resolve, reject) => {
        const r = d.createReader();
        const all = [];
        const more = () => r.readEntries(batch => {
            if (batch.length === 0)
                resolve(all);
            else {
                all.push(...batch);
                more();
            }
        }, reject);
        more();
    });
    const walk = async (d, prefix) => {
        for (const e of await readAll(d)) {
            const path = prefix + e.name;
            if (e.isDirectory) {
                entries.push({ path, isDir: true });
                await walk(e, path + '/');
            } else if (e.name === '') {
                // What the browser gives for a name that is not UTF-8 text:
                // an entry of no name, whose file cannot be had.
                throw { path: prefix + '\ufffd', reason: 'Its name is not UTF-8 text, which a browser does not give' };
            } else {
                let file;
                try {
                    file = await new Promise((resolve, reject) => e.file(resolve, reject));
                } catch (err) {
                    throw { path, reason: String(err.message || err) };
                }
                entries.push({ path, isDir: false, file });
            }
        }
    };
    await walk(dir, '');
    return entries;
}

async function onDrop(event) {
    event.preventDefault();
    document.body.classList.remove('dragging');
    const items = [...event.dataTransfer.items].filter(i => i.kind === 'file');
    const entry = items.length === 1 && items[0].webkitGetAsEntry ? items[0].webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) {
        let entries;
        try {
            entries = await walkDropped(entry);
        } catch (e) {
            // A file the browser cannot give is named; a folder it cannot
            // walk through is the folder's fault.
            if (e.path !== undefined)
                packEntries(entry.name, [], e.reason, false, entry.name + '/' + e.path);
            else
                packEntries(entry.name, [], String(e.message || e));
            return;
        }
        packEntries(entry.name, entries);
        return;
    }
    const files = event.dataTransfer.files;
    if (files.length === 1)
        openContainer(files[0]);
    else if (files.length > 1)
        showFault('Drop one container, or one folder to pack.');
}

// Ends the worker mid-work; a new one takes the container opened last, so
// that its members can still be read, unless another is to be opened.
function cancel(reindex = true) {
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate();
    reads.clear();
    startWorker();
    const was = job;
    // A file the ended worker was writing is done with.
    if (was)
        forget(was.own);
    if (!listingDone)
        showListing();
    finish('Cancelled.');
    if (reindex && container && listingDone && was) {
        worker.postMessage({ type: 'index', file: container });
        job = { words: 'Indexing again…', indexing: true };
    } else {
        listingDone = true;
    }
    updateButtons();
}

document.addEventListener('DOMContentLoaded', () => {
    startWorker();
    removeLeftovers();
    $('open').addEventListener('change', e => {
        if (e.target.files.length)
            openContainer(e.target.files[0]);
        e.target.value = '';
    });
    $('pack').addEventListener('change', e => {
        packPicked([...e.target.files]);
        e.target.value = '';
    });
    $('cancel').addEventListener('click', () => cancel());
    $('download-all').addEventListener('click', downloadAll);
    $('download-container').addEventListener('click', () => { if (packedBlob) save(packedBlob, packedName); });
    $('table-view').addEventListener('scroll', drawSoon, { passive: true });
    // A row's height changes with the width (a phone's rows are blocks).
    window.addEventListener('resize', () => {
        rowHeight = 0;
        drawSoon();
    });
    document.addEventListener('keydown', e => { if (e.key === 'Escape' && job) cancel(); });
    document.addEventListener('dragover', e => {
        e.preventDefault();
        document.body.classList.add('dragging');
    });
    document.addEventListener('dragleave', e => {
        if (e.target === document.documentElement || e.relatedTarget === null)
            document.body.classList.remove('dragging');
    });
    document.addEventListener('drop', onDrop);
    // Where the browser allows it (https, or this machine's own address),
    // the page's files are kept for use offline.
    if ('serviceWorker' in navigator && window.isSecureContext)
        navigator.serviceWorker.register('sw.js').catch(() => {});
});
