// For bench/run: the page opening a container (read through, every digest
// checked, then indexed), against unwrap-bundle extracting it; or, given
// --pack, the page packing a folder (picked, as a user picks it) against
// wrap-bundle packing it. The two run alternately in one process so that
// both meet the same machine. The page's time runs from the picker's
// change to the end of the work (the browser's own listing of a folder
// before the change is not counted). Packing, each round also times the
// browser handing the page the bytes of the files picked afresh and
// nothing more (read 256 at once, as the page reads them), which no page
// can do without.
// Prints the times in milliseconds as JSON: {"page": [...], "tool": [...]},
// and for a folder "reading": [...] and "io": [...], the CPU time the
// browser's IO thread (Chrome_IOThread, in the browser's own process) spent
// while the files were read: every file read passes through that one
// thread, whatever the page does, and it is busy throughout.
//   node web/bench.mjs --modules DIR --site DIR --tool PROGRAM --container FILE --reps N
//   node web/bench.mjs --modules DIR --site DIR --tool PROGRAM --pack DIR --reps N
import { execFileSync, spawnSync } from 'node:child_process';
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

// The browser handing over the bytes of files picked afresh, as the page
// meets them: the folder picked again, the page kept from packing it, and
// each file read as a stream to its end, 256 at once, as the page reads
// them. Files read once already cost the browser less the second time.
async function readingOnce(starting) {
    await t.page.evaluate(() => {
        window.fresh = null;
        document.getElementById('pack').addEventListener('change', e => {
            e.stopImmediatePropagation();
            window.fresh = [...e.target.files];
        }, { capture: true, once: true });
    });
    await (await t.page.$('[data-role="pack"]')).uploadFile(args.pack);
    await t.page.waitForFunction(() => window.fresh !== null, { timeout: 600000 });
    starting();
    return t.page.evaluate(async () => {
        const readOne = async file => {
            const reader = file.stream().getReader();
            while (!(await reader.read()).done)
                ;
        };
        const start = performance.now();
        for (let at = 0; at < window.fresh.length; at += 256)
            await Promise.all(window.fresh.slice(at, at + 256).map(readOne));
        const took = performance.now() - start;
        window.fresh = null;
        return took;
    });
}

// The CPU time, in milliseconds, of the browser's IO thread so far.
const tick = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
function ioThread() {
    const tasks = `/proc/${t.browser.process().pid}/task`;
    for (const id of fs.readdirSync(tasks)) {
        const stat = fs.readFileSync(path.join(tasks, id, 'stat'), 'utf8');
        if (stat.includes('(Chrome_IOThread)')) {
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            return (Number(fields[11]) + Number(fields[12])) * tick;
        }
    }
    return NaN;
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

const times = args.pack ? { page: [], tool: [], reading: [], io: [] } : { page: [], tool: [] };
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
    if (args.pack) {
        // The thread's time from the picking's end: the reading alone.
        const before = { io: NaN };
        times.reading.push(await readingOnce(() => { before.io = ioThread(); }));
        times.io.push(ioThread() - before.io);
    }
}
await t.close();
fs.rmSync(scratch, { recursive: true, force: true });
console.log(JSON.stringify(times));
