-- A table for values the change files must carry unchanged, at both sites before Start.
CREATE TABLE IF NOT EXISTS vrednosti (
  id int NOT NULL PRIMARY KEY,
  tekst mediumtext NULL,
  kratko varchar(100) NULL,
  iznos decimal(14,4) NULL,
  kad datetime NULL
);
