// Broken and hostile containers, made by the tests' own builder
// (make-fixtures): for each, the page shows unwrap-bundle's fault line and
// every row the program listed before it, word for word, and offers no
// download for the member at fault.
import fs from 'node:fs';
import path from 'node:path';
import { args, check, done, runDir, openPage, rowsOfListing, run, same, sameRows, scratch } from './harness.mjs';

const dir = `${scratch}/fixtures`;
const made = run(args.fixtures, [dir]);
check(made.status === 0, 'make-fixtures writes the fixtures', made.err);
const names = fs.readdirSync(dir).filter(n => n.endsWith('.bin')).sort();
// The faults a user meets most, which must be among them.
for (const must of ['md5-mismatch.bin', 'cut-member.bin', 'bad-lz77-reference.bin'])
    check(names.includes(must), `make-fixtures makes ${must}`);

const t = await openPage();
for (const name of names) {
    const file = path.join(dir, name);
    const tool = run(args.unwrap, [file], { cwd: runDir() });
    await t.openContainer(file);
    const fault = tool.status === 0 ? null : tool.err.replace(/\n$/, '');
    same(await t.fault(), fault, `${name}: the fault shown is unwrap-bundle's line`);
    const rows = await t.rows();
    sameRows(rows, rowsOfListing(tool.out), `${name}: the rows before the fault are unwrap-bundle's`);
    same(await t.listing(), tool.out, `${name}: the listing shown is unwrap-bundle's`);
    // A member whose line the fault cut short has no file, and no download.
    const offered = await t.page.$$eval('[data-role="download"]:not(:disabled)',
        bs => bs.map(b => b.closest('tr').dataset.path));
    same(offered, rows.filter(r => r.download && r.cells[4] === 'md5 ok').map(r => r.path),
        `${name}: only the members that passed can be downloaded`);
}
await done(t);
