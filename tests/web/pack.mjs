// Packing in the page: a folder picked as unwrap-bundle leaves it comes out
// as the very bytes wrap-bundle writes, with and without --store; a folder
// wrap-bundle refuses gives its line, and no container.
import fs from 'node:fs';
import path from 'node:path';
import { args, check, done, openPage, run, same, sameBytes, scratch } from './harness.mjs';

// wrap-bundle run as a user runs it beside the folder, so that its paths
// name the folder as the page does: by its own name.
function wrap(dir, store) {
    const out = path.join(scratch, `wrapped-${path.basename(dir)}${store ? '-store' : ''}.bin`);
    fs.rmSync(out, { force: true });
    const r = run(args.wrap, [...(store ? ['--store'] : []), path.basename(dir), out], { cwd: path.dirname(dir) });
    return { ...r, bytes: r.status === 0 ? fs.readFileSync(out) : null };
}

function fresh(name) {
    const dir = path.join(scratch, name);
    const r = run(args.unwrap, [args.sample, dir]);
    check(r.status === 0, `unwrap-bundle extracts the sample into ${name}`, r.err);
    return dir;
}

const t = await openPage();
const shown = () => t.page.$eval('[data-role="download-container"]', b => !b.closest('#packed').hidden);

// A folder picker lists files only, so the tree picked has no empty
// directory; a member that begins with the LZ77 tag is compressed even
// with --store.
const sample = fresh('sample.out');
fs.rmdirSync(path.join(sample, 'data/empty'));
fs.writeFileSync(path.join(sample, 'data/LZ77 first'), 'LZ77 and then some bytes that are not a stream');
fs.writeFileSync(path.join(sample, 'tiny'), 'abc');
for (const store of [false, true]) {
    const expected = wrap(sample, store);
    check(expected.status === 0, `wrap-bundle packs the tree${store ? ' with --store' : ''}`, expected.err);
    await t.pack(sample, store);
    same(await t.fault(), null, `no fault packing the tree${store ? ' with --store' : ''}`);
    check(await shown(), 'the container is offered');
    const got = await t.download('[data-role="download-container"]');
    same(got.name, 'sample.bin', 'the container is named after the folder');
    sameBytes(got.bytes, expected.bytes, `the container is wrap-bundle's, byte for byte${store ? ', with --store' : ''}`);
}

// Dropped, a folder comes with its empty directories: the sample's tree
// whole, as unwrap-bundle left it.
{
    const whole = fresh('whole.out');
    const expected = wrap(whole, false);
    check(expected.status === 0, 'wrap-bundle packs the whole sample tree', expected.err);
    await t.page.$eval('#store', e => { e.checked = false; });
    await t.drop(whole);
    same(await t.fault(), null, 'no fault packing the dropped tree');
    const got = await t.download('[data-role="download-container"]');
    same(got.name, 'whole.bin', 'the container is named after the folder');
    sameBytes(got.bytes, expected.bytes, 'the dropped tree, empty directory and all, packs to wrap-bundle\'s bytes');
}

// Refusals, each in wrap-bundle's words, with no container left to take: a
// control character of a name shown as wrap-bundle shows it, so that the
// line stays one. The folder is picked, and dropped where the row says.
const refusals = [
    ['a header.imet of 1535 bytes', dir => fs.truncateSync(path.join(dir, 'header.imet'), 1535)],
    ['a header.imet of 1537 bytes', dir => fs.appendFileSync(path.join(dir, 'header.imet'), 'x')],
    ['no header.imet', dir => fs.rmSync(path.join(dir, 'header.imet'))],
    ['a directory named header.imet', dir => {
        fs.rmSync(path.join(dir, 'header.imet'));
        fs.mkdirSync(path.join(dir, 'header.imet'));
        fs.writeFileSync(path.join(dir, 'header.imet', 'inside'), 'x');
    }, { dropped: true }],
    ['a name with a backslash', dir => fs.writeFileSync(path.join(dir, 'data', 'back\\slash'), 'x')],
    ['a name with a backslash and an escape', dir => fs.writeFileSync(path.join(dir, 'data', 'back\\sl\x1b[7mash'), 'x')],
    ['a short header.imet in a folder named with a line feed',
        dir => fs.truncateSync(path.join(dir, 'header.imet'), 1535), { folder: 'line\nfeed.out', dropped: true }],
];
let n = 0;
for (const [label, spoil, { folder, dropped } = {}] of refusals) {
    const dir = fresh(folder || `refused-${++n}.out`);
    spoil(dir);
    const expected = wrap(dir, false);
    check(expected.status === 1 && expected.err.split('\n').length === 2, `wrap-bundle refuses ${label}`, expected.err);
    await t.pack(dir, false);
    same(await t.fault(), expected.err.replace(/\n$/, ''), `${label}: the page refuses it in wrap-bundle's words`);
    check(!(await shown()), `${label}: no container is offered`);
    if (dropped) {
        await t.drop(dir);
        same(await t.fault(), expected.err.replace(/\n$/, ''), `${label}, dropped: the page refuses it in wrap-bundle's words`);
        check(!(await shown()), `${label}, dropped: no container is offered`);
    }
}

// A dropped folder the browser fails to walk through (here, told to fail)
// is not packed: the fault is a read fault of the folder, in the line the
// programs give one, made one line as theirs are.
{
    const dir = fresh('unlisted\x1b.out');
    await t.page.evaluate(() => {
        const entryOf = DataTransferItem.prototype.webkitGetAsEntry;
        window.entryOf = entryOf;
        DataTransferItem.prototype.webkitGetAsEntry = function () {
            const entry = entryOf.call(this);
            entry.createReader = () => ({
                readEntries: (_, fail) => fail(new DOMException('The folder went away', 'NotFoundError')),
            });
            return entry;
        };
    });
    await t.drop(dir);
    same(await t.fault(), 'Cannot read unlisted?.out: The folder went away',
        'a folder that cannot be walked: a read fault naming it, on one line');
    check(!(await shown()), 'a folder that cannot be walked: no container is offered');
    same(await t.page.$eval('#status', e => e.textContent), 'unlisted\x1b.out: no container made.',
        'a folder that cannot be walked: the packing ends');
    await t.page.evaluate(() => { DataTransferItem.prototype.webkitGetAsEntry = window.entryOf; });
}

// A picked file the browser cannot give (here, gone once picked, before
// the page reads it: as root, a file's mode keeps no one out) is refused,
// naming it, small or large (read on the page or in the worker), and no
// container is made without it.
for (const [label, size] of [['small', 3], ['large', 1 << 20]]) {
    const dir = fresh(`gone-${label}.out`);
    const gone = path.join(dir, 'data', 'gone.bin');
    fs.writeFileSync(gone, Buffer.alloc(size, 7));
    await t.page.evaluate(() => {
        document.getElementById('pack').addEventListener('change', e => {
            e.stopImmediatePropagation();
            window.held = true;
        }, { capture: true, once: true });
        window.held = false;
    });
    await (await t.page.$('[data-role="pack"]')).uploadFile(dir);
    await t.page.waitForFunction(() => window.held);
    fs.rmSync(gone);
    const before = await t.jobs();
    await t.page.$eval('[data-role="pack"]', input => input.dispatchEvent(new Event('change')));
    await t.idle(before);
    const fault = await t.fault();
    check(fault !== null && fault.startsWith(`Cannot read gone-${label}.out/data/gone.bin: `),
        `a picked ${label} file gone before it is read: refused, naming it`, fault);
    check(!(await shown()), `a picked ${label} file gone before it is read: no container is offered`);
}

// What the browser does not show the page as it is. A dropped folder with a
// name that is not UTF-8 text comes with an entry of no name: refused,
// naming it, and the container packed before is no longer offered. Picked,
// the browser leaves such a file out, and a symbolic link either way: the
// page cannot see them, so every container packed says that it cannot.
{
    const good = fresh('good.out');
    await t.pack(good, false);
    check(await shown(), 'a container is packed before');
    const dir = fresh('latin1.out');
    fs.writeFileSync(Buffer.concat([Buffer.from(path.join(dir, 'data') + '/'), Buffer.from([0x63, 0x61, 0x66, 0xe9])]), 'x');
    const expected = wrap(dir, false);
    check(expected.status === 0, 'wrap-bundle packs a name that is not UTF-8 text', expected.err);
    await t.drop(dir);
    same(await t.fault(), 'Cannot read latin1.out/data/\ufffd: Its name is not UTF-8 text, which a browser does not give',
        'a dropped name that is not UTF-8 text: refused, naming where it stands');
    check(!(await shown()), 'a dropped name that is not UTF-8 text: no container is offered, nor the one before');
    await t.pack(dir, false);
    const status = await t.page.$eval('#status', e => e.textContent);
    check(/no file whose name is not UTF-8 text/.test(status) && /symbolic link/.test(status),
        'picked: the page says what a folder picker does not show it', status);

    // An empty directory, which wrap-bundle packs, is no file: a folder
    // picker lists files only, and the page is not shown it.
    const hollow = fresh('hollow.out');
    fs.mkdirSync(path.join(hollow, 'nothing'));
    const packedHollow = wrap(hollow, false);
    check(packedHollow.status === 0, 'wrap-bundle packs an empty directory', packedHollow.err);
    await t.pack(hollow, false);
    const hollowSaid = await t.page.$eval('#status', e => e.textContent);
    check(/a folder picker no empty directory/.test(hollowSaid),
        'picked: the page says a folder picker shows it no empty directory', hollowSaid);

    const linked = fresh('linked.out');
    fs.symlinkSync('readme.txt', path.join(linked, 'link.txt'));
    const refused = wrap(linked, false);
    same(refused.err, 'Refusing symbolic link linked.out/link.txt\n', 'wrap-bundle refuses a symbolic link');
    await t.drop(linked);
    const said = await t.page.$eval('#status', e => e.textContent);
    check(/symbolic link \(wrap-bundle refuses one\)/.test(said), 'dropped: the page says it is shown no symbolic link',
        said);
}
await done(t);
