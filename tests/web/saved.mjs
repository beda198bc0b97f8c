// What the page offers for download is written, where the browser allows
// it, to a file of the page's own (the origin's private file system) as it
// is made, and downloaded from there: a packed container of 320 MiB, a
// member of 64 MiB and the zip of 320 MiB are never held whole, and the
// renderer (the page and its worker) grows by far less than holding them
// took, the browser's own process by far less than the zip. A tab opened
// later removes the files of a tab that is gone.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { args, browserMemory, check, done, fflate, noteFolder, openPage, peakWhile as peakOf, rendererMemory, run, same, sameBytes, scratch } from './harness.mjs';

const tree = path.join(scratch, 'big.out');
fs.mkdirSync(path.join(tree, 'd'), { recursive: true });
fs.writeFileSync(path.join(tree, 'header.imet'), crypto.randomBytes(1536));
// Sixteen files of 16 MiB, as wrap-bundle reads each whole, and one of 64 MiB.
for (let i = 0; i < 16; i++)
    fs.writeFileSync(path.join(tree, 'd', `part${i}.bin`), crypto.randomBytes(16 << 20));
fs.writeFileSync(path.join(tree, 'd', 'whole.bin'), crypto.randomBytes(64 << 20));
const expected = path.join(scratch, 'big.bin');
const packed = run(args.wrap, ['--store', tree, expected]);
check(packed.status === 0, 'wrap-bundle packs 320 MiB', packed.err);

const t = await openPage();
const peakWhile = (work, memory) => peakOf(t.browser, work, memory);
// The page's own files, by name, with their sizes.
const ownFiles = () => t.page.evaluate(async () => {
    const root = await navigator.storage.getDirectory();
    const out = {};
    for await (const [name, h] of root.entries())
        out[name] = (await h.getFile()).size;
    return out;
});
const mib = n => `${(n / 2 ** 20).toFixed(0)} MiB`;
const idle = rendererMemory(t.browser);

const packPeak = await peakWhile(() => t.pack(tree, true));
same(await t.fault(), null, '320 MiB packed: no fault');
const size = fs.statSync(expected).size;
same(Object.values(await ownFiles()), [size], 'the packed container is a file of the page\'s own, of its size');
const got = await t.download('[data-role="download-container"]');
sameBytes(got.bytes, fs.readFileSync(expected), 'the container downloaded is wrap-bundle\'s, byte for byte');
console.log(`the renderer: ${mib(idle)} idle, at most ${mib(packPeak)} packing 320 MiB`);
// Held whole, the container took the renderer 660 MiB above idle for
// 256 MiB; now what grows is a file's bytes read whole, in the worker and in
// the library, and the pieces on their way to the file.
check(packPeak < idle + (320 << 20), 'packing 320 MiB grows the renderer by less than its size',
    `${mib(idle)} idle, ${mib(packPeak)} at most`);

// A member of 64 MiB downloaded alone, from the container just made.
await t.openContainer(expected);
same(await t.fault(), null, 'the container opens');
const opened = rendererMemory(t.browser);
const member = 'd/whole.bin';
let memberBytes;
const readPeak = await peakWhile(async () => {
    memberBytes = (await t.download(`tr[data-path="${member}"] [data-role="download"]`)).bytes;
});
sameBytes(memberBytes, fs.readFileSync(path.join(tree, member)), 'the member downloaded is the file packed');
check(Object.values(await ownFiles()).includes(64 << 20), 'the member went through a file of the page\'s own');
console.log(`the renderer: ${mib(opened)} with the container open, at most ${mib(readPeak)} downloading a member of 64 MiB`);
// Held whole, a member of 64 MiB took the renderer 260 MiB higher.
check(readPeak < opened + (96 << 20), 'downloading 64 MiB grows the renderer by less than one and a half times that',
    `${mib(opened)} before, ${mib(readPeak)} at most`);

// The zip of it all, "Download all": 320 MiB of noise, which deflating
// leaves as large. Made in the browser's blob store, it was held whole in
// the browser's own process (256 MiB higher for a zip of 256 MiB); now it
// is a file of the page's own, and neither process holds it.
{
    const browserBefore = browserMemory(t.browser);
    const rendererBefore = rendererMemory(t.browser);
    let zipped;
    let rendererPeak;
    const browserPeak = await peakWhile(async () => {
        rendererPeak = await peakWhile(async () => {
            zipped = await t.download('[data-role="download-all"]');
        });
    }, browserMemory);
    same(await t.fault(), null, 'the zip of 320 MiB: no fault');
    check(Object.values(await ownFiles()).includes(zipped.bytes.length), 'the zip went through a file of the page\'s own');
    const unzipped = fflate.unzipSync(new Uint8Array(zipped.bytes));
    const names = fs.readdirSync(path.join(tree, 'd')).map(n => `d/${n}`);
    same(Object.keys(unzipped).sort(), ['d/', ...names, 'header.imet'].sort(), 'the zip holds the tree');
    check(names.every(n => Buffer.compare(unzipped[n], fs.readFileSync(path.join(tree, n))) === 0),
        'each file in the zip is the file packed');
    console.log(`the zip of ${mib(zipped.bytes.length)}: the browser's process ${mib(browserBefore)} before, ` +
        `at most ${mib(browserPeak)}; the renderer ${mib(rendererBefore)} before, at most ${mib(rendererPeak)}`);
    check(browserPeak < browserBefore + zipped.bytes.length / 4, 'the zip is not held in the browser\'s process',
        `${mib(browserBefore)} before, ${mib(browserPeak)} at most`);
    check(rendererPeak < rendererBefore + zipped.bytes.length / 2, 'nor in the renderer',
        `${mib(rendererBefore)} before, ${mib(rendererPeak)} at most`);
}

// Where the private file system has no room left (here, its writes told to
// fail, in the page's worker), the container and the zip are made again in
// memory, the same bytes, and the file that could not be written is removed.
{
    const { folder: small, packed: wrapped } = noteFolder('roomless', path.join(tree, 'header.imet'), 'no room');
    const [worker] = t.page.workers();
    await worker.evaluate(() => {
        self.realWrite = FileSystemSyncAccessHandle.prototype.write;
        FileSystemSyncAccessHandle.prototype.write = () => {
            throw new DOMException('There is no room left', 'QuotaExceededError');
        };
    });
    const filesBefore = Object.keys(await ownFiles());
    await t.pack(small, false);
    same(await t.fault(), null, 'no room: the folder is packed');
    sameBytes((await t.download('[data-role="download-container"]')).bytes, fs.readFileSync(wrapped),
        'no room: the container, made in memory, is wrap-bundle\'s');
    await t.openContainer(wrapped);
    const zipped = fflate.unzipSync(new Uint8Array((await t.download('[data-role="download-all"]')).bytes));
    same(Object.keys(zipped).sort(), ['header.imet', 'note.txt'], 'no room: the zip, made in memory, holds the tree');
    same(Buffer.from(zipped['note.txt']).toString(), 'no room', 'no room: the zip\'s file is the one packed');
    await new Promise(r => setTimeout(r, 200));
    same(Object.keys(await ownFiles()).filter(n => !filesBefore.includes(n)), [],
        'no room: no file the page could not write is left');
    await worker.evaluate(() => { FileSystemSyncAccessHandle.prototype.write = self.realWrite; });
}

// The tab closed with its files; another tab of the page removes them.
check(Object.keys(await ownFiles()).length > 0, 'the tab has files of its own before it closes');
const origin = new URL(t.page.url()).origin;
await t.page.close();
t.page = await t.browser.newPage();
t.page.on('pageerror', e => t.errors.push(String(e)));
t.page.on('console', m => { if (m.type() === 'error') t.errors.push(m.text()); });
await t.page.goto(origin + '/', { waitUntil: 'load' });
await t.page.waitForSelector('body[data-ready="true"]');
await t.page.waitForFunction(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const name of root.keys())
        return false;
    return true;
}, { timeout: 10000 }).catch(() => {});
same(await ownFiles(), {}, 'a tab opened later removes the files of the tab that is gone');

// Where the browser has no private file system, what is offered is held in
// memory, as before: the same bytes.
{
    const { folder: small, packed: wrapped } = noteFolder('small', path.join(tree, 'header.imet'), 'held in memory');
    await t.page.evaluateOnNewDocument(() => { delete StorageManager.prototype.getDirectory; });
    await t.page.reload({ waitUntil: 'load' });
    await t.page.waitForSelector('body[data-ready="true"]');
    const input = await t.page.$('[data-role="pack"]');
    await input.uploadFile(small);
    await t.page.waitForFunction(() => document.body.dataset.jobs === '1' && !document.body.classList.contains('working'));
    // The blob a control offers, caught as the page makes its link, once
    // its job has ended (this tab is not the one the harness drives: its
    // jobs are waited on here).
    const offeredBy = selector => t.page.evaluate(async selector => {
        const blobs = [];
        const real = URL.createObjectURL;
        URL.createObjectURL = blob => { blobs.push(blob); return real(blob); };
        document.querySelector(selector).click();
        await new Promise(resolve => {
            const wait = () => (blobs.length && !document.body.classList.contains('working') ? resolve() : setTimeout(wait, 20));
            wait();
        });
        URL.createObjectURL = real;
        return Array.from(new Uint8Array(await blobs[0].arrayBuffer()));
    }, selector);
    const offered = await offeredBy('[data-role="download-container"]');
    sameBytes(Buffer.from(offered), fs.readFileSync(wrapped), 'with no private file system, the container held in memory is wrap-bundle\'s');
    // The zip too, made in the browser's blob store.
    await (await t.page.$('[data-role="open"]')).uploadFile(wrapped);
    await t.page.waitForFunction(() => document.body.dataset.jobs === '2' && !document.body.classList.contains('working'));
    const zipBytes = await offeredBy('[data-role="download-all"]');
    const zipped = fflate.unzipSync(new Uint8Array(zipBytes));
    same(Object.keys(zipped).sort(), ['header.imet', 'note.txt'], 'with no private file system, the zip holds the tree');
    same(Buffer.from(zipped['note.txt']).toString(), 'held in memory', 'with no private file system, the zip\'s file is the one packed');
}
await done(t);
