// Opening the sample container, by the file picker: the header block, the
// rows in archive order with the listing's words, and the listing itself,
// all as unwrap-bundle gives them.
import fs from 'node:fs';
import path from 'node:path';
import { args, check, done, runDir, openPage, rowsOfListing, run, same, sameRows, scratch } from './harness.mjs';

const tool = run(args.unwrap, [args.sample], { cwd: runDir() });
check(tool.status === 0, 'unwrap-bundle extracts the sample', tool.err);

const t = await openPage();
await t.openContainer(args.sample);
same(await t.fault(), null, 'no fault is shown for the sample');
sameRows(await t.rows(), rowsOfListing(tool.out), 'the rows are the listing\'s, path by path and word by word');
same(await t.listing(), tool.out, 'the listing shown is unwrap-bundle\'s, its first line naming where the tree goes');
// The directory named is the program's for a file of that name, cut as it
// cuts a long one.
for (const length of [120, 124, 126, 127, 200]) {
    const file = path.join(scratch, 'n'.repeat(length - 4) + '.bin');
    fs.copyFileSync(args.sample, file);
    const named = run(args.unwrap, [file], { cwd: runDir() });
    await t.openContainer(file);
    same((await t.listing()).split('\n')[0], named.out.split('\n')[0],
        `a container's name of ${length} characters: the first line is unwrap-bundle's`);
    fs.rmSync(file);
}
const rows = await t.rows();
await t.drop(args.sample);
same(await t.rows(), rows, 'dropped on the page, the container gives the same rows');
// From the keyboard alone: the first Tab reaches the container's picker,
// and Space opens it.
await t.page.reload({ waitUntil: 'load' });
await t.page.waitForSelector('body[data-ready="true"]');
await t.page.keyboard.press('Tab');
same(await t.page.evaluate(() => document.activeElement.dataset.role), 'open', 'the first Tab reaches the picker');
const before = await t.jobs();
const [chooser] = await Promise.all([t.page.waitForFileChooser(), t.page.keyboard.press('Space')]);
await chooser.accept([args.sample]);
await t.idle(before);
same(await t.rows(), rows, 'chosen from the keyboard, the container gives the same rows');
// Offline once loaded: with the network gone, the page comes back from
// the files it kept, and opens the container as before.
await t.page.evaluate(() => navigator.serviceWorker.ready);
await t.page.reload({ waitUntil: 'load' });
await t.page.waitForFunction(() => navigator.serviceWorker.controller !== null);
await t.page.setOfflineMode(true);
await t.page.reload({ waitUntil: 'load' });
await t.page.waitForSelector('body[data-ready="true"]');
await t.openContainer(args.sample);
same(await t.rows(), rows, 'offline, the page still opens the container');
await t.page.setOfflineMode(false);
const summary = await t.page.$eval('#summary', e => e.textContent);
check(/header block 1536 bytes, 7 entries/.test(summary), 'the header block\'s size and the count are shown', summary);
check(await t.page.$eval('[data-role="download-all"]', b => !b.disabled), 'Download all is offered');
check(/nothing is uploaded/i.test(await t.page.$eval('body', b => b.textContent)), 'the page says nothing is uploaded');
await done(t);
