// What every browser test of the page shares: the page served from the
// built site on loopback, Debian's chromium started headless through
// puppeteer-core with a fresh profile, downloads caught in a directory of the
// test's own, and the programs run for the answers the page must give.
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export const args = {};
for (let i = 2; i < process.argv.length; i += 2)
    args[process.argv[i].replace(/^--/, '')] = /^\d+$/.test(process.argv[i + 1]) ? process.argv[i + 1]
        : path.resolve(process.argv[i + 1]);

const require = createRequire(path.join(args.modules, 'noop.js'));
const puppeteer = require('puppeteer-core');
export const fflate = require('fflate');

export const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'web-test-'));
// Gone however the test ends; puppeteer ends the browser with the process.
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

let failures = 0;
export function check(ok, what, detail) {
    if (ok) {
        console.log(`ok: ${what}`);
    } else {
        failures++;
        console.log(`FAILED: ${what}${detail === undefined ? '' : '\n' + detail}`);
    }
}
// A long value is cut in the report, from its first difference on.
export function same(actual, expected, what) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    let at = 0;
    while (at < a.length && a[at] === e[at])
        at++;
    const cut = s => (s.length > 600 ? (at > 100 ? '…' : '') + s.slice(Math.max(0, at - 100), at + 500) + '…' : s);
    check(a === e, what, `  expected ${cut(e)}\n  actual   ${cut(a)}`);
}
export function sameBytes(actual, expected, what) {
    const ok = actual.length === expected.length && Buffer.compare(Buffer.from(actual), Buffer.from(expected)) === 0;
    check(ok, what, `  ${actual.length} bytes where ${expected.length} were expected, or other bytes`);
}

// A directory of its own for a program's run: unwrap-bundle given a
// container and no directory writes <name>.out where it runs, and its
// listing, first line and all, is then the one the page shows for the file.
export function runDir() {
    return fs.mkdtempSync(path.join(scratch, 'run-'));
}

// A folder of one note beside a copy of the header block given, and
// wrap-bundle's container for it.
export function noteFolder(name, header, note) {
    const folder = path.join(scratch, `${name}.out`);
    fs.mkdirSync(folder);
    fs.copyFileSync(header, path.join(folder, 'header.imet'));
    fs.writeFileSync(path.join(folder, 'note.txt'), note);
    const packed = path.join(scratch, `${name}.bin`);
    const r = run(args.wrap, [folder, packed]);
    check(r.status === 0, `wrap-bundle packs ${name}.out`, r.err);
    return { folder, packed };
}

export function run(program, argv, options = {}) {
    const r = spawnSync(program, argv, { encoding: 'latin1', maxBuffer: 1 << 30, ...options });
    return { status: r.status, out: r.stdout, err: r.stderr };
}

// The built site, as any static server would give it, with the headers its
// _headers file asks for: each path pattern (a trailing * matches any
// rest), then its headers, indented.
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
export function siteHeaders(root) {
    const rules = [];
    for (const line of fs.readFileSync(path.join(root, '_headers'), 'utf8').split('\n')) {
        if (/^\s*(#|$)/.test(line))
            continue;
        if (!/^\s/.test(line)) {
            rules.push({ pattern: line.trim(), headers: {} });
            continue;
        }
        const [, name, value] = /^\s+([^:]+):\s*(.*)$/.exec(line);
        rules[rules.length - 1].headers[name] = value;
    }
    return url => Object.assign({}, ...rules.filter(r => (r.pattern.endsWith('*')
        ? url.startsWith(r.pattern.slice(0, -1)) : url === r.pattern)).map(r => r.headers));
}
function serve(root) {
    const headersFor = siteHeaders(root);
    const server = http.createServer((req, res) => {
        const name = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
        const file = path.join(root, name === '/' ? 'index.html' : name);
        if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            res.writeHead(404);
            res.end();
            return;
        }
        res.writeHead(200, { ...headersFor(new URL(req.url, 'http://x').pathname),
            'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function chromium() {
    if (process.env.CHROMIUM)
        return process.env.CHROMIUM;
    for (const dir of (process.env.PATH || '').split(':')) {
        for (const name of ['chromium', 'chromium-browser']) {
            const p = path.join(dir, name);
            if (fs.existsSync(p))
                return p;
        }
    }
    throw new Error('no chromium on PATH (set CHROMIUM to its path)');
}

// A page of the site in a browser of its own, with what it loaded from
// elsewhere (which must be nothing) and the errors it met.
export async function openPage() {
    const server = await serve(args.site);
    const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--user-data-dir=${fs.mkdtempSync(path.join(scratch, 'profile-'))}`];
    // Chromium will not start as root with its sandbox; users are not root.
    if (process.getuid?.() === 0)
        flags.push('--no-sandbox');
    const browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args: flags,
        ignoreDefaultArgs: ['--headless=new'] });
    const page = await browser.newPage();
    const origin = `http://127.0.0.1:${server.address().port}`;
    const foreign = [];
    const errors = [];
    page.on('request', r => { if (!r.url().startsWith(origin) && !/^(blob|data):/.test(r.url())) foreign.push(r.url()); });
    page.on('pageerror', e => errors.push(String(e)));
    page.on('console', m => { if (m.type() === 'error') errors.push(m.text()); });
    const downloads = fs.mkdtempSync(path.join(scratch, 'downloads-'));
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    const finished = new Map();
    cdp.on('Browser.downloadWillBegin', e => finished.set(e.guid, { name: e.suggestedFilename }));
    cdp.on('Browser.downloadProgress', e => {
        const d = finished.get(e.guid);
        if (d && e.state !== 'inProgress')
            d.state = e.state;
    });
    await page.goto(origin + '/', { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="true"]');

    const t = {
        page, browser, errors, foreign,
        // Clicks the control, and gives the bytes of the one download it makes.
        async download(selector) {
            const before = new Set(finished.keys());
            await page.click(selector);
            await t.idle();
            for (;;) {
                const mine = [...finished].find(([guid, d]) => !before.has(guid) && d.state);
                if (mine) {
                    const [guid, d] = mine;
                    if (d.state !== 'completed')
                        throw new Error(`download of ${d.name} ${d.state}`);
                    const file = path.join(downloads, d.name);
                    if (fs.existsSync(file)) {
                        const bytes = fs.readFileSync(file);
                        fs.rmSync(file);
                        finished.delete(guid);
                        return { name: d.name, bytes };
                    }
                }
                await new Promise(r => setTimeout(r, 20));
            }
        },
        // Opens a container file through the picker, as a user does, and
        // waits for the work to end.
        async openContainer(file) {
            const before = await t.jobs();
            const input = await page.$('[data-role="open"]');
            await input.uploadFile(file);
            await t.idle(before);
        },
        async pack(dir, store) {
            if (store !== undefined)
                await page.$eval('#store', (e, s) => { e.checked = s; }, store);
            const before = await t.jobs();
            const input = await page.$('[data-role="pack"]');
            await input.uploadFile(dir);
            await t.idle(before);
        },
        // Drops a file or a folder on the page, as from a file manager.
        async drop(file) {
            const before = await t.jobs();
            const data = { items: [], files: [file], dragOperationsMask: 1 };
            await page.mouse.dragEnter({ x: 40, y: 40 }, data);
            await page.mouse.dragOver({ x: 40, y: 40 }, data);
            await page.mouse.drop({ x: 40, y: 40 }, data);
            await t.idle(before);
        },
        // Clicks a control that begins a job, and waits for the job to end.
        async clickAndWait(selector) {
            const before = await t.jobs();
            await page.click(selector);
            await t.idle(before);
        },
        jobs() {
            return page.evaluate(() => Number(document.body.dataset.jobs || 0));
        },
        // Waits for the work begun after `before` jobs, or any, to end.
        async idle(before = -1) {
            await page.waitForFunction(b => Number(document.body.dataset.jobs || 0) > b &&
                !document.body.classList.contains('working'), { timeout: 120000 }, before);
        },
        // The table as the user reads it: each row's path attribute and cells.
        rows() {
            return page.$$eval('tr[data-path]', trs => trs.map(tr => ({
                path: tr.dataset.path,
                cells: [...tr.cells].slice(0, 5).map(c => c.textContent),
                download: tr.querySelector('[data-role="download"]') !== null,
            })));
        },
        fault() {
            return page.$eval('[data-role="fault"]', f => (f.hidden ? null : f.textContent));
        },
        listing() {
            return page.$eval('[data-role="listing"]', p => p.textContent);
        },
        async close() {
            await browser.close();
            await new Promise(r => server.close(r));
        },
    };
    return t;
}

// The rows the page must show, from unwrap-bundle's own listing: each line
// after the count, its depth its indentation, and its words. A member's line
// cut short by a fault says nothing of how it is stored: null there.
export function rowsOfListing(listing) {
    const stack = [];
    const rows = [];
    for (const line of listing.split('\n').slice(2)) {
        const member = /^( +)(.*) \((\d+) bytes(?:, uncompressed (\d+) bytes)?(, md5 ok\))?$/.exec(line);
        const dir = /^( +)(.*)\/$/.exec(line);
        if (member) {
            const [, indent, name, size, expanded, ok] = member;
            stack.length = indent.length - 1;
            rows.push({ path: [...stack, name].join('/'),
                cells: [name, `${size} bytes`, ok ? (expanded ? 'compressed' : 'stored') : null,
                    expanded ? `uncompressed ${expanded} bytes` : '', ok ? 'md5 ok' : ''],
                download: true });
        } else if (dir) {
            const [, indent, name] = dir;
            stack.length = indent.length - 1;
            stack.push(name);
            rows.push({ path: stack.join('/'), cells: [name + '/', '', '', '', ''], download: false });
        }
    }
    return rows;
}

// The page's rows against the listing's, a null cell taking the page's word.
export function sameRows(actual, expected, what) {
    const filled = expected.map((e, i) => ({ ...e,
        cells: e.cells.map((c, j) => (c === null && actual[i] ? actual[i].cells[j] : c)) }));
    same(actual, filled, what);
}

export const be16 = n => Buffer.from([n >> 8 & 0xff, n & 0xff]);
export const be32 = n => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };

// A container built here, stored members only, of a tree of
// ['dir', name, [children]] and ['file', name, bytes], each member stored at
// an offset that is a multiple of 32. A name is text, or its bytes.
export function container(tree) {
    const nodes = [{ type: 0x0100, name: '' }];
    const add = items => {
        for (const [kind, name, body] of items) {
            if (kind === 'dir') {
                const node = { type: 0x0100, name, parent: nodes.length };
                nodes.push(node);
                add(body);
                node.end = nodes.length;
            } else {
                const payload = Buffer.from(body);
                const md5 = crypto.createHash('md5').update(payload).digest();
                nodes.push({ type: 0, name, member: Buffer.concat([Buffer.from('IMD5'), be32(payload.length),
                    Buffer.alloc(8), md5, payload]) });
            }
        }
    };
    add(tree);
    nodes[0].end = nodes.length;
    // Identical names share one string, as wrap-bundle's do: a name's
    // offset has 16 bits, and a large tree repeats its names.
    const offsets = new Map();
    const pieces = [];
    let stringsSize = 0;
    for (const n of nodes) {
        const name = Buffer.from(n.name);
        const key = name.toString('hex');
        if (!offsets.has(key)) {
            offsets.set(key, stringsSize);
            pieces.push(name, Buffer.alloc(1));
            stringsSize += name.length + 1;
        }
        n.nameOffset = offsets.get(key);
    }
    const strings = Buffer.concat(pieces);
    const tablesEnd = 32 + 12 * nodes.length + strings.length;
    const dataOffset = Math.ceil(tablesEnd / 32) * 32;
    let at = dataOffset;
    const data = [];
    const table = nodes.map(n => {
        if (n.type === 0x0100)
            return Buffer.concat([be16(n.type), be16(n.nameOffset), be32(n.parent || 0), be32(n.end)]);
        const entry = Buffer.concat([be16(0), be16(n.nameOffset), be32(at), be32(n.member.length)]);
        const padded = Buffer.concat([n.member, Buffer.alloc((32 - n.member.length % 32) % 32)]);
        data.push(padded);
        at += padded.length;
        return entry;
    });
    const head = Buffer.concat([be32(0x55AA382D), be32(32), be32(tablesEnd - 32), be32(dataOffset), Buffer.alloc(16)]);
    return Buffer.concat([crypto.randomBytes(1536), head, ...table, strings, Buffer.alloc(dataOffset - tablesEnd),
        ...data]);
}

// The memory of the page's renderer (which runs its worker too), in bytes:
// the largest of the browser's renderers, the others being its blank tab
// and its spares.
export function rendererMemory(browser) {
    const ps = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=,args='], { encoding: 'utf8' });
    const procs = ps.trim().split('\n').map(l => /^\s*(\d+)\s+(\d+)\s+(\d+)\s+(.*)$/.exec(l)).filter(Boolean)
        .map(([, pid, ppid, rss, cmd]) => ({ pid: +pid, ppid: +ppid, rss: +rss * 1024, cmd }));
    const mine = new Set([browser.process().pid]);
    for (let grew = true; grew;) {
        grew = false;
        for (const p of procs)
            if (!mine.has(p.pid) && mine.has(p.ppid)) {
                mine.add(p.pid);
                grew = true;
            }
    }
    const renderers = procs.filter(p => mine.has(p.pid) && /--type=renderer/.test(p.cmd));
    return Math.max(...renderers.map(p => p.rss));
}

// The renderer's largest size while work() runs, sampled; or another
// process's, as memory(browser) gives it.
export async function peakWhile(browser, work, memory = rendererMemory) {
    let peak = memory(browser);
    let going = true;
    const sampling = (async () => {
        while (going) {
            peak = Math.max(peak, memory(browser));
            await new Promise(r => setTimeout(r, 50));
        }
    })();
    await work();
    going = false;
    await sampling;
    return Math.max(peak, memory(browser));
}

// The memory of the browser's own process, in bytes: where a blob made in
// the page is kept, if the browser keeps it in memory.
export function browserMemory(browser) {
    const rss = execFileSync('ps', ['-o', 'rss=', '-p', String(browser.process().pid)], { encoding: 'utf8' });
    return Number(rss.trim()) * 1024;
}

export function tree(dir) {
    const out = {};
    const walk = (d, prefix) => {
        for (const name of fs.readdirSync(d).sort()) {
            const p = path.join(d, name);
            if (fs.statSync(p).isDirectory()) {
                out[prefix + name + '/'] = null;
                walk(p, prefix + name + '/');
            } else {
                out[prefix + name] = fs.readFileSync(p);
            }
        }
    };
    walk(dir, '');
    return out;
}

export async function done(t) {
    if (t) {
        check(t.foreign.length === 0, 'the page loaded nothing from another host', t.foreign.join('\n'));
        check(t.errors.length === 0, 'the page logged no error', t.errors.join('\n'));
        await t.close();
    }
    fs.rmSync(scratch, { recursive: true, force: true });
    process.exit(failures === 0 ? 0 : 1);
}
