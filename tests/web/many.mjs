// Many members: a container of 100,000 stored members of 0.5 to 1.5 KiB in
// 500 directories opens within five times unwrap-bundle's time, with the
// page answering throughout (no task on its thread over 100 ms), the
// renderer under 500 MB, and the table drawing only the rows in view; a
// folder of 20,000 files packs within ten times wrap-bundle's time, to its
// very bytes.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { args, check, container, done, runDir, openPage, rendererMemory, rowsOfListing, run, same, sameBytes, sameRows, scratch } from './harness.mjs';

const seconds = start => Number(process.hrtime.bigint() - start) / 1e9;
function timed(program, argv, options) {
    const start = process.hrtime.bigint();
    const r = run(program, argv, options);
    return { ...r, seconds: seconds(start) };
}

const random = (() => { let x = 12345; return () => (x = (x * 1103515245 + 12345) % 2147483648) / 2147483648; })();
const members = 100000;
const dirs = 500;
const noise = crypto.randomBytes(2048);
const tree = [];
for (let d = 0; d < dirs; d++) {
    const files = [];
    for (let f = 0; f < members / dirs; f++) {
        const size = 512 + Math.floor(random() * 1024);
        const start = Math.floor(random() * (noise.length - size));
        files.push(['file', `m${String(f).padStart(3, '0')}.bin`, noise.subarray(start, start + size)]);
    }
    tree.push(['dir', `d${String(d).padStart(3, '0')}`, files]);
}
const file = path.join(scratch, 'many.bin');
fs.writeFileSync(file, container(tree));
const tool = timed(args.unwrap, [file], { cwd: runDir() });
check(tool.status === 0, 'unwrap-bundle extracts 100,000 members', tool.err);
const expected = rowsOfListing(tool.out);

const t = await openPage();
await t.page.evaluate(() => {
    window.longest = 0;
    new PerformanceObserver(list => {
        for (const e of list.getEntries())
            window.longest = Math.max(window.longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
});
const start = process.hrtime.bigint();
await t.openContainer(file);
const took = seconds(start);
console.log(`100,000 members: the page ${took.toFixed(2)} s, unwrap-bundle ${tool.seconds.toFixed(2)} s`);
same(await t.fault(), null, '100,000 members: no fault');
check(took <= 5 * tool.seconds, '100,000 members open within five times unwrap-bundle\'s time',
    `${took.toFixed(2)} s against ${tool.seconds.toFixed(2)} s`);
const longest = await t.page.evaluate(() => window.longest);
check(longest <= 100, 'no task on the page\'s thread took over 100 ms', `${longest} ms`);
const memory = rendererMemory(t.browser);
console.log(`the page's renderer: ${(memory / 2 ** 20).toFixed(0)} MiB`);
check(memory < 500e6, 'the page\'s renderer holds under 500 MB', `${(memory / 2 ** 20).toFixed(0)} MiB`);
same(await t.listing(), tool.out, '100,000 members: the listing is unwrap-bundle\'s');
same(await t.page.$eval('#table', e => e.getAttribute('aria-rowcount')), String(expected.length + 1),
    'the table says how many rows it holds');

// The rows drawn are few, and they are the listing's, at the top and once
// scrolled to the end.
for (const [where, scroll] of [['at the top', 0], ['at the end', 1]]) {
    await t.page.$eval('#table-view', (v, s) => { v.scrollTop = s * v.scrollHeight; }, scroll);
    await t.page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
    const drawn = await t.rows();
    check(drawn.length > 0 && drawn.length < 200, `${where}: only the rows about the view are drawn`, `${drawn.length} rows`);
    const first = await t.page.$eval('tr[data-path]', tr => Number(tr.getAttribute('aria-rowindex')) - 2);
    sameRows(drawn, expected.slice(first, first + drawn.length), `${where}: the rows drawn are the listing's`);
    if (scroll)
        same(drawn[drawn.length - 1].path, expected[expected.length - 1].path, 'the last row is reached');
}
// From the keyboard, Tab goes on from row to row past the rows first drawn:
// the row focused is scrolled into view, and the rows about it drawn.
{
    await t.page.$eval('#table-view', v => { v.scrollTop = 0; });
    await t.page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
    const drawnFirst = (await t.rows()).length;
    await t.page.focus('tr[data-path] [data-role="download"]');
    for (let i = 0; i < 3 * (drawnFirst + 20); i++)
        await t.page.keyboard.press('Tab');
    const at = await t.page.evaluate(() => {
        const tr = document.activeElement.closest('tr[data-path]');
        return tr ? Number(tr.getAttribute('aria-rowindex')) - 2 : -1;
    });
    check(at > drawnFirst, 'Tab goes on past the rows first drawn', `row ${at}, ${drawnFirst} drawn at first`);
}

// A member far down is read like any other, from its row's hooks.
await t.page.$eval('#table-view', v => { v.scrollTop = v.scrollHeight; });
await t.page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
await t.clickAndWait(`tr[data-path="${expected[expected.length - 1].path}"] [data-role="hex"]`);
check(await t.page.$eval('#preview', e => !e.hidden), 'the last member\'s bytes are shown');

// 20,000 files in 100 directories, picked, against wrap-bundle. The
// browser takes its own time to hand a page a file's bytes, a few tenths of
// a millisecond a file whatever the page does (timed here by reading them
// all, and nothing more): the page may add to that no
// more than ten times wrap-bundle's time.
{
    const folder = path.join(scratch, 'many-files.out');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'header.imet'), crypto.randomBytes(1536));
    for (let d = 0; d < 100; d++) {
        const dir = path.join(folder, `d${String(d).padStart(2, '0')}`);
        fs.mkdirSync(dir);
        for (let f = 0; f < 200; f++) {
            const size = 512 + Math.floor(random() * 1024);
            const at = Math.floor(random() * (noise.length - size));
            fs.writeFileSync(path.join(dir, `f${f}.bin`), noise.subarray(at, at + size));
        }
    }
    const out = path.join(scratch, 'many-files.bin');
    const wrapped = timed(args.wrap, ['--store', path.basename(folder), out], { cwd: scratch });
    check(wrapped.status === 0, 'wrap-bundle packs 20,000 files', wrapped.err);
    await t.page.evaluate(() => {
        document.getElementById('pack').addEventListener('change', e => {
            window.picked = [...e.target.files];
            window.packStart = performance.now();
            window.packEnd = 0;
        }, true);
        new MutationObserver(() => {
            if (window.packStart && !window.packEnd && !document.body.classList.contains('working'))
                window.packEnd = performance.now();
        }).observe(document.body, { attributes: true, attributeFilter: ['class'] });
    });
    const browserRead = () => t.page.evaluate(async () => {
        const start = performance.now();
        for (let at = 0; at < window.picked.length; at += 256)
            await Promise.all(window.picked.slice(at, at + 256).map(f => f.arrayBuffer()));
        return (performance.now() - start) / 1000;
    });
    // Once untimed, so that the packing timed and the reading meet the
    // browser's file cache alike.
    await t.pack(folder, true);
    await t.pack(folder, true);
    const packTook = await t.page.evaluate(() => (window.packEnd - window.packStart) / 1000);
    const reading = await browserRead();
    console.log(`20,000 files: the page ${packTook.toFixed(2)} s, of which the browser's reading ` +
        `${reading.toFixed(2)} s; wrap-bundle ${wrapped.seconds.toFixed(2)} s`);
    same(await t.fault(), null, '20,000 files: no fault');
    check(packTook - reading <= 10 * wrapped.seconds, '20,000 files: the page adds within ten times wrap-bundle\'s time',
        `${packTook.toFixed(2)} s, the browser's reading ${reading.toFixed(2)} s, against ${wrapped.seconds.toFixed(2)} s`);
    const got = await t.download('[data-role="download-container"]');
    sameBytes(got.bytes, fs.readFileSync(out), '20,000 files: the container is wrap-bundle\'s, byte for byte');
}
await done(t);
