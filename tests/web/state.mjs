// State that tells the truth: each result shows only what belongs to it, a
// folder picked or dropped empty gives wrap-bundle's line, and a worker
// ended by Cancel reports nothing.
import fs from 'node:fs';
import path from 'node:path';
import { args, check, done, openPage, run, same, scratch } from './harness.mjs';

const fixtures = `${scratch}/fixtures`;
const made = run(args.fixtures, [fixtures]);
check(made.status === 0, 'make-fixtures writes the fixtures', made.err);
const broken = path.join(fixtures, 'md5-mismatch.bin');
const visible = selector => t.page.$eval(selector, e => e.checkVisibility());

const t = await openPage();

// A broken container, then a folder packed: nothing of the container is
// left under the packing's result, to make it look clean.
{
    await t.openContainer(broken);
    check((await t.fault()) !== null, 'the broken container\'s fault is shown');
    const folder = path.join(scratch, 'sample.out');
    check(run(args.unwrap, [args.sample, folder]).status === 0, 'unwrap-bundle extracts the sample');
    await t.pack(folder, false);
    same(await t.fault(), null, 'packing: no fault');
    check(await visible('[data-role="download-container"]'), 'packing: the container is offered');
    same(await t.page.$$eval('tr[data-path]', trs => trs.filter(tr => tr.checkVisibility()).length), 0,
        'packing: no row of the broken container is shown');
    check(!(await visible('[data-role="download-all"]')), 'packing: the broken container\'s Download all is gone');
    // And the other way: a container opened hides the packed one.
    await t.openContainer(args.sample);
    check(!(await visible('[data-role="download-container"]')), 'opening: the packed container is no longer offered');
}

// An empty folder, picked or dropped, after a fault: wrap-bundle's line.
// A folder picker gives no file, and so not the folder's name either: the
// line names header.imet alone.
{
    const empty = path.join(scratch, 'empty');
    fs.mkdirSync(empty);
    const wrapped = run(args.wrap, ['empty', path.join(scratch, 'empty.bin')], { cwd: scratch });
    check(wrapped.status === 1, 'wrap-bundle refuses an empty folder', wrapped.err);
    const line = wrapped.err.replace(/\n$/, '');
    for (const [how, give, expected] of [['picked', () => t.pack(empty, false), line.replace('empty/', '')],
        ['dropped', () => t.drop(empty), line]]) {
        await t.openContainer(broken);
        await give();
        same(await t.fault(), expected, `an empty folder ${how}: wrap-bundle's line`);
        same(await t.page.$eval('#status', e => e.textContent), `${how === 'picked' ? 'The folder' : 'empty'}: no container made.`,
            `an empty folder ${how}: the status says no container was made`);
    }
}

// Cancel, again and again, as the worker starts: the workers ended report
// nothing, and the page still works. A worker ended while it loads its
// scripts may yet deliver their failure ("NetworkError ... importScripts");
// here each worker ended is also handed such an error, and a late message,
// as the browser may hand them.
{
    await t.page.evaluate(() => {
        const Real = Worker;
        window.workers = [];
        window.Worker = function (...given) {
            const w = new Real(...given);
            window.workers.push(w);
            return w;
        };
        window.Worker.prototype = Real.prototype;
    });
    await t.openContainer(args.sample);
    for (let round = 0; round < 12; round++) {
        await t.page.click('tr[data-path="readme.txt"] [data-role="preview"]');
        for (let i = 0; i < 3; i++) {
            await t.page.keyboard.press('Escape');
            await new Promise(r => setTimeout(r, 10 * i * (round % 3)));
        }
        await t.page.evaluate(() => {
            for (const w of window.workers.slice(0, -1)) {
                w.dispatchEvent(new ErrorEvent('error', {
                    message: "Uncaught NetworkError: Failed to execute 'importScripts' on 'WorkerGlobalScope'" }));
                w.dispatchEvent(new MessageEvent('message', { data: { type: 'indexed', entries: 0, fault: 'late' } }));
            }
        });
    }
    await t.page.waitForFunction(() => !document.body.classList.contains('working'));
    same(await t.fault(), null, 'cancelled again and again: no fault from a worker ended');
    check(!/Stopped/.test(await t.page.$eval('#status', e => e.textContent)), 'cancelled again and again: not stopped');
    await t.clickAndWait('tr[data-path="readme.txt"] [data-role="preview"]');
    check(await visible('#preview-text'), 'cancelled again and again: a preview still works');
}
await done(t);
