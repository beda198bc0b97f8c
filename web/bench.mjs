// For bench/run: the page opening a container (read through, every digest
// checked, then indexed), against unwrap-bundle extracting it; or, given
// --pack, the page packing a folder (picked, as a user picks it) against
// wrap-bundle packing it. The two run alternately in one process so that
// both meet the same machine. The page's time runs from the picker's
// change to the end of the work (the browser's own listing of a folder
// before the change is not counted). Packing, each round also times the
// browser handing the page the picked files' bytes and nothing more (read
// 256 at once, as the page reads them), which no page can do without.
// Prints the times in milliseconds as JSON: {"page": [...], "tool": [...]},
// and "reading": [...] for a folder.
//   node web/bench.mjs --modules DIR --site DIR --tool PROGRAM --container FILE --reps N
//   node web/bench.mjs --modules DIR --site DIR --tool PROGRAM --pack DIR --reps N
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { args, openPage, scratch } from '../tests/web/harness.mjs';

const reps = Number(args.reps);
const t = await openPage();

const input = args.pack ? 'pack' : 'open';
async function pageOnce() {
    await t.page.evaluate(input => {
        window.opened = null;
        window.ended = null;
        document.getElementById(input).addEventListener('change', e => {
            window.opened = performance.now();
            window.picked = [...e.target.files];
        }, { capture: true, once: true });
        const watch = new MutationObserver(() => {
            if (window.opened !== null && !document.body.classList.contains('working')) {
                window.ended = performance.now();
                watch.disconnect();
            }
        });
        watch.observe(document.body, { attributes: true, attributeFilter: ['class'] });
    }, input);
    await (await t.page.$(`[data-role="${input}"]`)).uploadFile(args.pack || args.container);
    await t.page.waitForFunction(() => window.ended !== null, { timeout: 600000 });
    if (await t.fault() !== null)
        throw new Error(`the page met a fault: ${await t.fault()}`);
    return t.page.evaluate(() => window.ended - window.opened);
}

function readingOnce() {
    return t.page.evaluate(async () => {
        const start = performance.now();
        for (let at = 0; at < window.picked.length; at += 256)
            await Promise.all(window.picked.slice(at, at + 256).map(f => f.arrayBuffer()));
        return performance.now() - start;
    });
}

function toolOnce() {
    const out = path.join(scratch, 'out');
    fs.mkdirSync(out);
    const argv = args.pack ? [args.pack, path.join(out, 'packed.bin')] : [args.container, out];
    const start = process.hrtime.bigint();
    const r = spawnSync(args.tool, argv, { stdio: 'ignore' });
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    fs.rmSync(out, { recursive: true });
    if (r.status !== 0)
        throw new Error(`${path.basename(args.tool)} failed`);
    return ms;
}

const times = args.pack ? { page: [], tool: [], reading: [] } : { page: [], tool: [] };
await pageOnce(); // untimed: the page cache holds the file, the page its code
toolOnce();
for (let i = 0; i < reps; i++) {
    if (i % 2 === 0) {
        times.page.push(await pageOnce());
        times.tool.push(toolOnce());
    } else {
        times.tool.push(toolOnce());
        times.page.push(await pageOnce());
    }
    if (args.pack)
        times.reading.push(await readingOnce());
}
await t.close();
fs.rmSync(scratch, { recursive: true, force: true });
console.log(JSON.stringify(times));
