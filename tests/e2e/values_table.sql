-- Tables of the end-to-end tests, at both sites before Start.
-- Values the change files must carry unchanged.
CREATE TABLE IF NOT EXISTS vrednosti (
  id int NOT NULL PRIMARY KEY,
  tekst mediumtext NULL,
  kratko varchar(100) NULL,
  iznos decimal(14,4) NULL,
  kad datetime NULL
);
-- A table whose receive rule one site clears.
CREATE TABLE IF NOT EXISTS jednosmerna (
  id int NOT NULL PRIMARY KEY,
  tekst varchar(50) NULL
);
-- A table that gains a column while replicated.
CREATE TABLE IF NOT EXISTS kolone (
  id int NOT NULL PRIMARY KEY,
  naziv varchar(50) NULL
);
-- A table whose rows a site held before it replicated (the initial transfers).
CREATE TABLE IF NOT EXISTS zatecena (
  id int NOT NULL PRIMARY KEY,
  naziv varchar(50) NULL
);
