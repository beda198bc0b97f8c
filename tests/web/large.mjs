// A container of 64 MiB opened in the page: the work is done in the worker,
// the progress bar moves on its way to the end, and the listing is
// unwrap-bundle's; a second opening, cancelled part way, stops and leaves
// the page ready for the next. How fast is bench/run's question, not this.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { args, check, done, noteFolder, openPage, rowsOfListing, run, same, sameRows, scratch } from './harness.mjs';

const tree = path.join(scratch, 'large.out');
fs.mkdirSync(path.join(tree, 'd'), { recursive: true });
fs.copyFileSync(args.sample, path.join(tree, 'header.imet'));
fs.truncateSync(path.join(tree, 'header.imet'), 1536);
for (let i = 0; i < 4; i++)
    fs.writeFileSync(path.join(tree, 'd', `part${i}.bin`), crypto.randomBytes(16 << 20));
const file = path.join(scratch, 'large.bin');
const packed = run(args.wrap, ['--store', tree, file]);
check(packed.status === 0, 'wrap-bundle packs 64 MiB', packed.err);
const tool = run(args.unwrap, [file, path.join(scratch, 'large.extracted')]);
check(tool.status === 0, 'unwrap-bundle extracts it', tool.err);

const t = await openPage();
// Every value the bar takes, as the page sets it.
const watch = () => t.page.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => window.seen.push(document.getElementById('progress').value))
        .observe(document.getElementById('progress'), { attributes: true, attributeFilter: ['value'] });
});
await watch();
await t.openContainer(file);
same(await t.fault(), null, 'no fault');
sameRows(await t.rows(), rowsOfListing(tool.out), 'the rows are unwrap-bundle\'s');
const seen = await t.page.evaluate(() => window.seen);
const max = fs.statSync(file).size;
check(seen.length >= 20, 'the progress bar moved in many steps', `${seen.length} steps`);
check(seen.slice(1).every((v, i) => v >= seen[i]), 'it only moved forward', seen.join(' '));
same(seen[seen.length - 1], max, 'it ended full');

// Cancelled once the bar has moved: the work stops, the page says so, and
// the same container opens again afterwards.
const before = await t.jobs();
const input = await t.page.$('[data-role="open"]');
await input.uploadFile(file);
await t.page.waitForFunction(() => document.getElementById('progress').value > 0);
await t.page.click('#cancel');
await t.idle(before);
same(await t.page.$eval('#status', e => e.textContent), 'Cancelled.', 'a cancel stops the work and says so');
check(await t.page.$eval('#busy', e => e.hidden), 'the progress bar and the cancel button are gone');
await t.openContainer(file);
sameRows(await t.rows(), rowsOfListing(tool.out), 'opened again after the cancel, the rows are unwrap-bundle\'s');

// The zip of the container, begun and running.
const zipping = async () => {
    await t.page.click('[data-role="download-all"]');
    await t.page.waitForFunction(() => /^Zipping/.test(document.getElementById('status').textContent));
};

// A container opened while the zip is being made: the work ends when that
// container has been read, not when the one before has been indexed again.
await zipping();
await t.openContainer(file);
same(await t.page.$eval('#status', e => e.textContent), 'large.bin: every member checked.',
    'opened while zipping: the page says it has read it');
sameRows(await t.rows(), rowsOfListing(tool.out), 'opened while zipping: the rows are unwrap-bundle\'s');

// A folder packed while the zip is being made ends the zip: the container
// packed is offered, whatever the container indexed again meanwhile says.
const { folder: small, packed: expected } = noteFolder('small', path.join(tree, 'header.imet'), 'packed while zipping');
await t.idle();
await zipping();
await t.pack(small, false);
same(await t.fault(), null, 'packed while zipping: no fault');
check(await t.page.$eval('#packed', e => !e.hidden), 'packed while zipping: the container is offered');
const got = await t.download('[data-role="download-container"]');
check(Buffer.compare(got.bytes, fs.readFileSync(expected)) === 0, 'packed while zipping: the container is wrap-bundle\'s');
await done(t);
